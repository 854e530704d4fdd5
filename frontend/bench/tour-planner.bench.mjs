// Tour planner benchmark against the real program (not a test: prints figures).
//   node bench/tour-planner.bench.mjs [--spots=10000] [--stops=200] [--lock]
// A catalogue of 10,000 spots and a tour of 200 of them:
// 1. click on the tour card → planner with all 200 stops, the free list and the map pins painted
// 2. a drop of one stop onto another → re-ordered route on screen (the planner shows the new
//    order before the backend answers), and → order confirmed by the reloaded tour
// 3. frame times while a stop is dragged over the route with the mouse
// QUORVEL_BENCH_DIR keeps the prepared data folder between runs (the creates take minutes).
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser } from '../tests/support/browser.mjs';
import { startFakes } from '../tests/support/fakes.mjs';
import { makeFolders, programPath, startProgram } from '../tests/support/program.mjs';

const arg = (name, def) => (process.argv.find((a) => a.startsWith(`--${name}=`)) ?? `--${name}=${def}`).split('=')[1];
const N = Number(arg('spots', 10000));
const STOPS = Number(arg('stops', 200));
const LOCK = process.argv.includes('--lock');
const PASSWORD = 'Bench-Passwort-1';
const TITLE = 'Bench-Tour';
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
const line = (label, st) => `${label.padEnd(40)} p50 ${fmt(st.p50)}, p95 ${fmt(st.p95)}, max ${fmt(st.max)} (n=${st.n})`;

const keep = process.env.QUORVEL_BENCH_DIR;
const fakes = await startFakes();
let folders;
if (keep) {
  await mkdir(join(keep, 'data'), { recursive: true });
  await mkdir(join(keep, 'config'), { recursive: true });
  folders = { dataDir: join(keep, 'data'), configDir: join(keep, 'config'), cleanup: async () => {} };
} else folders = await makeFolders();
const prepared = keep && existsSync(join(folders.dataDir, 'tour-ready'));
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
  if (LOCK) await program.call('EnableLock', PASSWORD);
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
        category: cats[i % 5], status: stat[i % 4], danger_level: 'Low', accessibility: 'Unknown',
        notes_markdown: '', history_chronicle: '',
      });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  const all = (await program.call('GetAllSpots')) ?? [];
  const tourId = await program.call('CreateTour', { title: TITLE, planned_date: '2026-06-15', description: 'Zweihundert Stopps' });
  // Every 50th spot, so the route crosses the whole region.
  const members = all.filter((_, i) => i % Math.floor(N / STOPS) === 0).slice(0, STOPS).map((s) => s.id);
  await program.call('UpdateTourSpots', tourId, members);
  await program.call('SetHomeLocation', 'Essen Hbf', 51.451, 7.014);
  console.log(`prepared ${N} spots and a tour of ${members.length} in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
  if (keep) await writeFile(join(folders.dataDir, 'tour-ready'), String(N));
}

async function runPage() {
  await program.stop();
  program = await startProgram(folders, fakes.base);
  if (LOCK) await program.call('UnlockApp', PASSWORD);
  browser = await launchBrowser({ width: 1440, height: 900 });
  const { page } = browser;
  page.on('pageerror', (e) => console.error('[page]', e.message));
  await page.goto(program.url);
  await page.getByText(`${N} Sektoren gesichert`).waitFor({ timeout: 120_000 });
  const cards = page.getByTestId('route-card');
  const twoFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  // 1. open the planner: the card click to 200 stops, free cards and pins on screen
  const opens = [];
  for (let round = 0; round < 6; round++) {
    await page.getByRole('tab', { name: 'Spots' }).click();
    await page.getByRole('tab', { name: 'Touren' }).click();
    await page.getByText('Keine Tour ausgewählt').waitFor();
    const card = page.locator(`[data-testid=tour-list] [aria-label^="Route ${TITLE},"]`);
    await card.waitFor();
    const ms = await card.evaluate(
      (el, stops) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          el.click();
          const check = () => {
            const routeCards = document.querySelectorAll('[data-testid=route-card]').length;
            const free = document.querySelectorAll('[data-testid=free-spots] [data-spot]').length;
            const pins = Number(document.querySelector('[data-testid=tour-map]')?.getAttribute('data-pins') ?? 0);
            if (routeCards === stops && free > 0 && pins === stops) resolve(performance.now() - t0);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      STOPS,
    );
    if (round > 0) opens.push(ms); // the first includes loading the catalogue's free list once
    else console.log(`first open (cold): ${fmt(ms)}`);
  }
  const tGet = performance.now();
  const list = (await program.call('GetAllTours')) ?? [];
  await program.call('GetTourByID', list.find((t) => t.title === TITLE).id);
  const getMs = performance.now() - tGet;
  await page.screenshot({ path: new URL('../../test-output/screens/bench-planner-200.png', import.meta.url).pathname });

  // 2. drop → re-ordered route. Synthetic drag events (the page's own handlers), measured in
  // the page: until the moved stop stands at its new place, and until the write is confirmed.
  const drops = [];
  const confirms = [];
  for (let round = 0; round < 12; round++) {
    const from = (round * 37) % STOPS;
    const to = (from + 50 + round * 11) % STOPS;
    if (from === to) continue;
    const r = await page.evaluate(
      ({ from, to }) =>
        new Promise((resolve) => {
          const q = () => [...document.querySelectorAll('[data-testid=route-card]')];
          const list = q();
          const moved = list[from].getAttribute('aria-label').replace(/^\d+\. /, '');
          const dt = new DataTransfer();
          const t0 = performance.now();
          list[from].dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true, cancelable: true }));
          list[to].dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
          list[to].dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
          list[from].dispatchEvent(new DragEvent('dragend', { dataTransfer: dt, bubbles: true, cancelable: true }));
          let shown = 0;
          const check = () => {
            const now = q();
            const planner = document.querySelector('[data-testid=tour-planner]');
            if (!shown && now[to]?.getAttribute('aria-label') === `${to + 1}. ${moved}`) shown = performance.now() - t0;
            if (shown && !planner.hasAttribute('data-pending')) resolve({ shown, confirmed: performance.now() - t0 });
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      { from, to },
    );
    drops.push(r.shown);
    confirms.push(r.confirmed);
  }

  // 3. frame times while dragging a stop with the mouse over the route
  await cards.nth(3).scrollIntoViewIfNeeded();
  const src = await cards.nth(3).boundingBox();
  const panel = await page.getByTestId('route-panel').boundingBox();
  const frames = [];
  for (let round = 0; round < 3; round++) {
    await page.evaluate(() => {
      const w = window;
      w.__frames = [];
      w.__stop = false;
      let last = performance.now();
      const loop = (t) => {
        w.__frames.push(t - last);
        last = t;
        if (!w.__stop) requestAnimationFrame(loop);
      };
      requestAnimationFrame(loop);
    });
    await page.mouse.move(src.x + src.width / 2, src.y + src.height / 2);
    await page.mouse.down();
    for (let s = 1; s <= 60; s++) {
      await page.mouse.move(src.x + src.width / 2 + Math.sin(s / 6) * 20, panel.y + 40 + ((s * 23) % (panel.height - 80)));
    }
    // let go outside any stop: nothing changes, the drag ends
    await page.mouse.move(panel.x + panel.width / 2, panel.y + 10);
    await page.mouse.up();
    await page.waitForTimeout(200);
    frames.push(...(await page.evaluate(() => {
      window.__stop = true;
      return window.__frames.slice(2);
    })));
  }
  await twoFrames();

  console.log(`\n=== tour planner: ${STOPS} stops in a catalogue of ${N}${LOCK ? ' (lock enabled)' : ''} ===`);
  console.log(line('card click → planner painted', stats(opens)), `  (GetTourByID alone over the bridge: ${fmt(getMs)})`);
  console.log(line('drop → re-ordered route on screen', stats(drops)));
  console.log(line('drop → order confirmed by the reload', stats(confirms)));
  console.log(line('frame time while dragging a stop', stats(frames)));
}
