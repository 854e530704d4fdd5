// Page benchmark against the real program with 10,000 spots (not a test: prints figures).
//   node bench/list-and-map.bench.mjs [--spots=10000] [--identity]
// 1. unlock → list painted (lock enabled, program restarted, password entered in the page)
// 2. typing a search text → updated list (includes the 180 ms debounce)
// 3. panning the main map with every pin on screen: frame times during a drag
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser } from '../tests/support/browser.mjs';
import { startFakes } from '../tests/support/fakes.mjs';
import { makeFolders, programPath, startProgram } from '../tests/support/program.mjs';

const N = Number((process.argv.find((a) => a.startsWith('--spots=')) ?? '--spots=10000').split('=')[1]);
const PASSWORD = 'Bench-Passwort-1';
if (!programPath()) {
  console.log('build/quorvel does not exist: nothing to measure.');
  process.exit(0);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, mean: s.reduce((a, b) => a + b, 0) / s.length, p50: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const fmt = (x) => `${x.toFixed(1)} ms`;

// QUORVEL_BENCH_DIR keeps the prepared folders between runs (the 10,000 creates take minutes).
const keep = process.env.QUORVEL_BENCH_DIR;
const fakes = await startFakes();
let folders;
if (keep) {
  await mkdir(join(keep, 'data'), { recursive: true });
  await mkdir(join(keep, 'config'), { recursive: true });
  folders = { dataDir: join(keep, 'data'), configDir: join(keep, 'config'), cleanup: async () => {} };
} else folders = await makeFolders();
const prepared = keep && existsSync(join(keep, 'data', 'ready'));
let program = await startProgram(folders, fakes.base);
let browser;
try {
  if (!prepared) await prepare();
  await runPage();
} finally {
  await browser?.close();
  await program.stop();
  await fakes.close();
  await folders.cleanup();
}

async function prepare() {
  await program.call('EnableLock', PASSWORD);
  // Spots spread over North Rhine-Westphalia, created through the bridge as the page would.
  const t0 = performance.now();
  const cats = ['Industrial', 'Military', 'Hospital', 'Residential', 'Other'];
  const stat = ['Unexplored', 'Researched', 'Visited', 'Demolished'];
  let next = 0;
  const worker = async () => {
    while (next < N) {
      const i = next++;
      await program.call('CreateSpot', {
        codename: `Sektor-${String(i).padStart(5, '0')}`, real_name: `Objekt ${i}`,
        latitude: 50.6 + ((i * 7919) % 10000) / 6000, longitude: 6.2 + ((i * 104729) % 10000) / 3500,
        category: cats[i % 5], status: stat[i % 4], danger_level: ['Low', 'Medium', 'High'][i % 3], accessibility: 'Unknown',
        notes_markdown: i % 10 === 0 ? `Notiz ${i}: Zustand marode` : '', history_chronicle: '',
      });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  console.log(`created ${N} spots through the bridge in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
  if (keep) await writeFile(join(folders.dataDir, 'ready'), String(N));
}

async function runPage() {

  await program.stop();
  program = await startProgram(folders, fakes.base);
  browser = await launchBrowser({ width: 1600, height: 1000 });
  const { page } = browser;
  // --identity: ask for uncompressed answers, to tell the server's compression time apart
  if (process.argv.includes('--identity')) await page.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  await page.goto(program.url);
  await page.getByPlaceholder('Passwort eingeben...').fill(PASSWORD);

  // 1. unlock → painted list
  const unlockStart = performance.now();
  await page.getByRole('button', { name: 'Daten freigeben' }).click();
  await page.getByText(`${N} Sektoren gesichert`).waitFor({ timeout: 120_000 });
  await page.locator('[data-testid=spot-list] [aria-label^="Sektor "]').first().waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const unlockMs = performance.now() - unlockStart;
  const rows = await page.locator('[data-testid=spot-list] [aria-label^="Sektor "]').count();
  const tAll = performance.now();
  await program.call('GetAllSpots');
  const getAllMs = performance.now() - tAll;
  console.log(`unlock → painted list: ${fmt(unlockMs)} (GetAllSpots alone: ${fmt(getAllMs)}; ${rows} rows in the document)`);

  // 2. search text → updated list
  const searches = [];
  for (const q of ['Sektor 0004', 'Sektor 012', 'Hospital', 'Visited']) {
    await page.getByPlaceholder('Spot-Volltextsuche...').fill('');
    await page.getByTestId('list-summary').waitFor({ state: 'detached' });
    const t = performance.now();
    await page.getByPlaceholder('Spot-Volltextsuche...').fill(q);
    // the summary line exists only while a search result is shown
    await page.getByTestId('list-summary').waitFor({ timeout: 120_000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const summary = await page.getByTestId('list-summary').textContent();
    searches.push({ q, ms: performance.now() - t, summary });
    console.log(`search "${q}": ${fmt(performance.now() - t)} [${summary}]`);
  }
  await page.getByPlaceholder('Spot-Volltextsuche...').fill('');

  // Scroll the virtual list to the end: rows in the document stay few.
  await page.locator('[data-testid=spot-list]').evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.waitForTimeout(200);
  const rowsAfterScroll = await page.locator('[data-testid=spot-list] [aria-label^="Sektor "]').count();

  // 3. map pan with all pins visible
  await page.locator('[data-testid=spot-list] [aria-label^="Sektor "]').first().click();
  await page.getByRole('button', { name: 'Karte vergrößern (Vollbild)' }).click();
  const map = page.getByTestId('main-map');
  await map.waitFor();
  await page.waitForTimeout(1500);
  const box = await map.boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  for (let i = 0; i < 4; i++) {
    await page.mouse.move(cx, cy);
    await page.mouse.wheel(0, 60);
    await page.waitForTimeout(700);
  }
  const pans = [];
  for (let round = 0; round < 3; round++) {
    await page.evaluate(() => {
      const w = window;
      w.__frames = [];
      let last = performance.now();
      const loop = (t) => {
        w.__frames.push(t - last);
        last = t;
        if (w.__frames.length < 100000 && !w.__stop) requestAnimationFrame(loop);
      };
      w.__stop = false;
      requestAnimationFrame(loop);
    });
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    for (let s = 1; s <= 60; s++) {
      await page.mouse.move(cx + Math.sin(s / 10) * 300, cy + Math.cos(s / 10) * 200 - 200);
    }
    await page.mouse.up();
    await page.waitForTimeout(300);
    const frames = await page.evaluate(() => {
      window.__stop = true;
      return window.__frames.slice(1);
    });
    pans.push(...frames);
  }
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 200, cy + 50, { steps: 5 });
  await page.mouse.up();
  const redraw = await page.evaluate(
    () =>
      new Promise((r) => {
        const t = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now() - t)));
      }),
  );
  await page.screenshot({ path: new URL('../../test-output/screens/bench-map-10000.png', import.meta.url).pathname });

  const pan = stats(pans);
  console.log('\n=== page with', N, 'spots ===');
  console.log(`unlock → painted list:        ${fmt(unlockMs)}  (GetAllSpots alone over the bridge: ${fmt(getAllMs)}; ${rows} rows in the document)`);
  for (const s of searches) console.log(`search "${s.q}" → list:`.padEnd(31), fmt(s.ms), ` [${s.summary}]`);
  console.log(`rows in the document after scrolling to the end: ${rowsAfterScroll}`);
  console.log(`map pan frame time: mean ${fmt(pan.mean)}, p50 ${fmt(pan.p50)}, p95 ${fmt(pan.p95)}, max ${fmt(pan.max)} over ${pan.n} frames`);
  console.log(`two frames after a pan ends (pins redrawn): ${fmt(redraw)}`);
}
