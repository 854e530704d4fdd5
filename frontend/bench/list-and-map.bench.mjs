// Page benchmark against the real program (not a test: prints figures), side by side for
// catalogues of several sizes (default 10,000 and 50,000 spots) and one of 10 spots for the
// map's reference frame times, measured before and after them (the host's speed drifts).
//   node bench/list-and-map.bench.mjs [--spots=10000,50000] [--identity] [--trace]
// Per catalogue, lock enabled, program restarted, password entered in the page:
//   unlock → painted list; the hops of the list (bridge answer, transfer, the page's
//   decoding) measured apart; typing a search → updated list (includes the 180 ms
//   debounce) with few and with many hits; selecting a spot → detail with its dossier;
//   saving an edited spot → list row and detail show the change (these four also as seen
//   inside the page: input event → the frame after the result); panning the main map with
//   every pin on screen, to and fro and far in one direction (frame times); idle JS heap
//   after a garbage collection.
// --trace writes Chromium's performance trace of the unlock to test-output/ and prints
// where the main thread spent that time (top events and script functions by self time).
// QUORVEL_BENCH_DIR keeps the prepared catalogues between runs (one folder per size).
// --page-dir=DIR serves the page's files from DIR (a `vite build --outDir DIR`) instead of
// the program's own copy, to measure a change of the page without building the program.
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { extname, join } from 'node:path';
import { launchBrowser } from '../tests/support/browser.mjs';
import { startFakes } from '../tests/support/fakes.mjs';
import { makeFolders, programPath, startProgram } from '../tests/support/program.mjs';

const argValue = (name, fallback) => (process.argv.find((a) => a.startsWith(`--${name}=`)) ?? `--${name}=${fallback}`).split('=')[1];
const SIZES = argValue('spots', '10000,50000').split(',').map(Number).filter((n) => n > 0);
const TRACE = process.argv.includes('--trace');
const PAGE_DIR = argValue('page-dir', '');
const PASSWORD = 'Bench-Passwort-1';
const ROW = '[data-testid=spot-list] [aria-label^="Sektor "]';
const SCREENS = new URL('../../test-output/', import.meta.url).pathname;
if (!programPath()) {
  console.log('build/quorvel does not exist: nothing to measure.');
  process.exit(0);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return { n: 0, mean: NaN, p50: NaN, p95: NaN, max: NaN };
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, mean: s.reduce((a, b) => a + b, 0) / s.length, p50: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : '—');
// The user's view of a latency, taken inside the page: from the input event (its own time
// stamp) to the frame after the one in which the page first shows the result; free of the
// round trips with which Playwright polls from Node. Arm before the action, read after.
const armInPage = (page, kind, arg) =>
  page.evaluate(({ kind, arg, row }) => {
    const shows = {
      unlock: () =>
        document.body.textContent.includes(`${arg} Sektoren gesichert`) &&
        !!document.querySelector(row),
      search: () => !!document.querySelector('[data-testid=list-summary]'),
      select: () =>
        document.querySelector('.detail h1')?.textContent?.trim().toLowerCase() === arg.toLowerCase() &&
        document.body.textContent.includes('Allgemeine Beschreibung'),
      save: () =>
        !!document.querySelector('[data-testid=spot-list] .row.selected')?.textContent?.includes(arg) &&
        !!document.querySelector('.detail .card .real')?.textContent?.includes(arg),
    }[kind];
    let t0 = null;
    const types = kind === 'search' ? ['input'] : ['mousedown'];
    const seen = (e) => (t0 ??= e.timeStamp);
    for (const type of types) document.addEventListener(type, seen, { capture: true });
    window.__inPage = new Promise((resolve) => {
      const loop = () => {
        if (t0 !== null && shows()) {
          requestAnimationFrame(() => {
            for (const type of types) document.removeEventListener(type, seen, { capture: true });
            resolve(performance.now() - t0);
          });
        } else requestAnimationFrame(loop);
      };
      requestAnimationFrame(loop);
    });
  }, { kind, arg, row: ROW });
const readInPage = (page) => page.evaluate(() => window.__inPage);
const twoFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const keep = process.env.QUORVEL_BENCH_DIR;
const fakes = await startFakes();
const results = new Map();
try {
  const before = await measureCatalogue(10, { mapOnly: true });
  console.log(`10 pins: ${JSON.stringify(before)}`);
  for (const n of SIZES) {
    results.set(n, await measureCatalogue(n, {}));
    // each catalogue's figures as soon as they exist (a long run may be cut short)
    console.log(`${n} spots: ${JSON.stringify(results.get(n))}`);
  }
  const after = await measureCatalogue(10, { mapOnly: true });
  console.log(`10 pins again: ${JSON.stringify(after)}`);
  report(before, after);
} finally {
  await fakes.close();
}

async function catalogueFolders(n) {
  if (!keep) return makeFolders();
  const base = join(keep, String(n));
  await mkdir(join(base, 'data'), { recursive: true });
  await mkdir(join(base, 'config'), { recursive: true });
  return { dataDir: join(base, 'data'), configDir: join(base, 'config'), cleanup: async () => {} };
}

async function measureCatalogue(n, opts) {
  const folders = await catalogueFolders(n);
  let program = await startProgram(folders, fakes.base);
  let browser;
  try {
    if (!(keep && existsSync(join(folders.dataDir, 'ready')))) {
      await prepare(program, n);
      if (keep) await writeFile(join(folders.dataDir, 'ready'), String(n));
    }
    await program.stop();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser({ width: 1600, height: 1000 });
    return await runPage(program, browser.page, n, opts);
  } finally {
    await browser?.close();
    await program.stop();
    await folders.cleanup();
  }
}

// Spots spread over North Rhine-Westphalia, created through the bridge: in batches through
// the bulk method where the program has one, else one call per spot as the page would.
async function prepare(program, n) {
  await program.call('EnableLock', PASSWORD);
  const t0 = performance.now();
  const cats = ['Industrial', 'Military', 'Hospital', 'Residential', 'Other'];
  const stat = ['Unexplored', 'Researched', 'Visited', 'Demolished'];
  const spot = (i) => ({
    codename: `Sektor-${String(i).padStart(5, '0')}`, real_name: `Objekt ${i}`,
    latitude: 50.6 + ((i * 7919) % 10000) / 6000, longitude: 6.2 + ((i * 104729) % 10000) / 3500,
    category: cats[i % 5], status: stat[i % 4], danger_level: ['Low', 'Medium', 'High'][i % 3], accessibility: 'Unknown',
    notes_markdown: i % 10 === 0 ? `Notiz ${i}: Zustand marode` : '', history_chronicle: '',
  });
  let bulk = true;
  try {
    await program.call('CreateSpots', [spot(0)]);
  } catch {
    bulk = false;
  }
  let next = bulk ? 1 : 0;
  if (bulk) {
    while (next < n) {
      const batch = [];
      for (; next < n && batch.length < 2000; next++) batch.push(spot(next));
      await program.call('CreateSpots', batch);
    }
  } else {
    const worker = async () => {
      while (next < n) await program.call('CreateSpot', spot(next++));
    };
    await Promise.all(Array.from({ length: 8 }, worker));
  }
  console.log(`created ${n} spots through ${bulk ? 'CreateSpots' : 'CreateSpot'} in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
}

// The list's hops apart, from inside the page: the bridge's answer (store and encoding on
// the backend), the transfer of the body, the page's parsing of the table (the records
// built from it count in the unlock's figure).
async function listHops(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    const res = await fetch('/bridge/call', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Quorvel-Token': sessionStorage.getItem('quorvel-token') ?? '' },
      body: JSON.stringify({ method: 'GetSpotTable', args: [] }),
    });
    const t1 = performance.now();
    // read as the page reads a large answer
    const blob = await res.blob();
    const t2 = performance.now();
    const body = JSON.parse(await blob.text());
    const t3 = performance.now();
    return { answer: t1 - t0, transfer: t2 - t1, decode: t3 - t2, bytes: blob.size, count: body.result?.values?.[0]?.length ?? 0 };
  });
}

async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.cpu_profiler', 'blink.user_timing'] },
  });
  return async (label) => {
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await done;
    await mkdir(SCREENS, { recursive: true });
    await writeFile(join(SCREENS, `bench-trace-${label}.json`), JSON.stringify({ traceEvents: events }));
    summariseTrace(events, label);
  };
}

// Main-thread time by event name and script function by self time (from the sampled profile).
function summariseTrace(events, label) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const onMain = main ? events.filter((e) => e.pid === main.pid && e.tid === main.tid) : events;
  const byName = new Map();
  for (const e of onMain) if (e.ph === 'X' && e.dur) byName.set(e.name, (byName.get(e.name) ?? 0) + e.dur / 1000);
  const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 10);
  console.log(`  trace ${label}: main thread ` + top.map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ') + ' (ms, nested events overlap)');
  const nodes = new Map();
  const self = new Map();
  for (const e of events) {
    if (e.name !== 'ProfileChunk') continue;
    const cp = e.args?.data?.cpuProfile;
    for (const node of cp?.nodes ?? []) nodes.set(node.id, node.callFrame);
    const deltas = e.args.data.timeDeltas ?? [];
    (cp?.samples ?? []).forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (deltas[i] ?? 0) / 1000));
  }
  const byFn = new Map();
  for (const [id, t] of self) {
    const f = nodes.get(id);
    if (!f) continue;
    const key = `${f.functionName || '(anonymous)'} ${(f.url ?? '').split('/').pop()}:${f.lineNumber}`;
    byFn.set(key, (byFn.get(key) ?? 0) + t);
  }
  const fns = [...byFn].sort((a, b) => b[1] - a[1]).slice(0, 10);
  if (fns.length) console.log(`  trace ${label}: self time ` + fns.map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', '));
}

async function heapMb(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize / 1024 / 1024;
}

async function runPage(program, page, n, { mapOnly = false }) {
  const r = { n };
  // --identity: ask for uncompressed answers, to tell the server's compression time apart
  if (process.argv.includes('--identity')) await page.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  if (PAGE_DIR) {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.jpg': 'image/jpeg', '.webp': 'image/webp' };
    await page.route((url) => url.origin === program.origin && (url.pathname === '/' || url.pathname === '/index.html' || url.pathname.startsWith('/assets/')), async (route) => {
      const path = new URL(route.request().url()).pathname;
      const file = join(PAGE_DIR, path === '/' ? 'index.html' : path);
      if (!existsSync(file)) return route.continue();
      // the document still comes from the program, for its session cookie and headers
      const response = path.startsWith('/assets/') ? undefined : await route.fetch();
      await route.fulfill({ response, status: 200, contentType: types[extname(file)] ?? 'application/octet-stream', body: await readFile(file) });
    });
  }
  await page.goto(program.url);
  await page.getByPlaceholder('Passwort eingeben...').fill(PASSWORD);
  // A user types the password while the page finishes loading; pressing the button at once
  // made the derivation share the two cores with the page's own start (up to 1 s instead of 0.4 s).
  await page.waitForLoadState('networkidle');
  await page.waitForTimeout(1500);

  // unlock → painted list
  const endTrace = TRACE && !mapOnly ? await startTrace(page) : null;
  await armInPage(page, 'unlock', n);
  const unlockStart = performance.now();
  await page.getByRole('button', { name: 'Daten freigeben' }).click();
  await page.getByText(`${n} Sektoren gesichert`).waitFor({ timeout: 120_000 });
  await page.locator(ROW).first().waitFor();
  await twoFrames(page);
  r.unlock = performance.now() - unlockStart;
  r.unlockInPage = await readInPage(page);
  if (endTrace) await endTrace(`unlock-${n}`);
  r.rows = await page.locator(ROW).count();

  if (!mapOnly) {
    const hops = [];
    for (let i = 0; i < 3; i++) hops.push(await listHops(page));
    const med = (k) => stats(hops.map((h) => h[k])).p50;
    r.hops = { answer: med('answer'), transfer: med('transfer'), decode: med('decode'), mb: hops[0].bytes / 1e6 };
    const t = performance.now();
    await program.call('GetSpotTable');
    r.getAllNode = performance.now() - t;

    // search text → updated list
    r.searches = [];
    for (const q of ['Sektor 0004', 'Hospital', 'Sektor']) {
      const box = page.getByPlaceholder('Spot-Volltextsuche...');
      await box.fill('');
      await page.getByTestId('list-summary').waitFor({ state: 'detached' });
      await twoFrames(page);
      await armInPage(page, 'search', q);
      const t0 = performance.now();
      await box.fill(q);
      // the summary line exists only while a search result is shown
      await page.getByTestId('list-summary').waitFor({ timeout: 120_000 });
      await twoFrames(page);
      const took = performance.now() - t0;
      const inPage = await readInPage(page);
      r.searches.push({ q, ms: took, inPage, summary: (await page.getByTestId('list-summary').textContent())?.trim() });
    }
    await page.getByPlaceholder('Spot-Volltextsuche...').fill('');
    await page.getByTestId('list-summary').waitFor({ state: 'detached' });

    // Scroll the virtual list to the end and back: rows in the document stay few.
    const list = page.locator('[data-testid=spot-list]');
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForTimeout(200);
    r.rowsAfterScroll = await page.locator(ROW).count();
    await list.evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(200);

    // selecting a spot → detail with its dossier (the notes tab drawn)
    const selects = [];
    const selectsInPage = [];
    for (let i = 1; i <= 5; i++) {
      const row = page.locator(ROW).nth(i);
      const code = (await row.locator('.code').textContent()).trim();
      await armInPage(page, 'select', code);
      const t0 = performance.now();
      await row.click();
      await page.locator('.detail h1', { hasText: new RegExp(`^${code}$`, 'i') }).waitFor();
      await page.getByText('Allgemeine Beschreibung').first().waitFor();
      await twoFrames(page);
      selects.push(performance.now() - t0);
      selectsInPage.push(await readInPage(page));
    }
    r.select = stats(selects);
    r.selectInPage = stats(selectsInPage);

    // saving an edited spot → the list row and the detail show the new real name
    const saves = [];
    const savesInPage = [];
    for (let i = 0; i < 3; i++) {
      const name = `Bench-Name-${i}-${Date.now()}`;
      await page.getByRole('button', { name: 'Bearbeiten' }).first().click();
      await page.getByLabel('Echter Name (Geheim)').fill(name);
      // the full reload that follows every write, awaited apart so it cannot slow the next save
      const reloaded = page.waitForResponse((res) => res.url().endsWith('/bridge/call') && (res.request().postData() ?? '').includes('"GetSpotTable"'), { timeout: 120_000 });
      await armInPage(page, 'save', name);
      const t0 = performance.now();
      await page.getByRole('button', { name: 'Speichern', exact: true }).click();
      await page.locator('[data-testid=spot-list] .row.selected', { hasText: name }).waitFor({ timeout: 180_000 });
      await page.locator('.detail .card .real', { hasText: name }).waitFor({ timeout: 180_000 });
      await twoFrames(page);
      saves.push(performance.now() - t0);
      savesInPage.push(await readInPage(page));
      await reloaded;
      await twoFrames(page);
      await page.waitForTimeout(300);
    }
    r.save = stats(saves);
    r.saveInPage = stats(savesInPage);
  } else {
    await page.locator(ROW).first().click();
  }

  // map pan with all pins visible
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
  // Frame times while the map is dragged along `path` (a point per step and drag, from the
  // centre) and shortly after, over six drags (a p95 over fewer frames jumps by whole frames).
  // The longest frames are also reported with what the page's main thread did in them (the
  // browser's long-animation-frame entries); a slow frame without an entry was not the page's.
  const framesWhileDragging = async (path) => {
    const frames = [];
    const busy = [];
    for (let round = 0; round < 6; round++) {
      await page.evaluate(() => {
        const w = window;
        w.__frames = [];
        w.__busy = [];
        w.__busyObserver?.disconnect();
        if (PerformanceObserver.supportedEntryTypes?.includes('long-animation-frame')) {
          // `afterUp`: where the frame began, from the mouse button's release (null or negative: during the drag)
          w.__busyObserver = new PerformanceObserver((list) => w.__busy.push(...list.getEntries().map((e) => ({
            ms: Math.round(e.duration), blocking: Math.round(e.blockingDuration),
            render: Math.round(e.renderStart ? e.startTime + e.duration - e.renderStart : 0),
            afterUp: w.__up ? Math.round(e.startTime - w.__up) : null,
            scripts: e.scripts.map((x) => `${x.invoker || '?'}${x.sourceFunctionName ? ` ${x.sourceFunctionName}@${x.sourceCharPosition}` : ''} ${Math.round(x.duration)}`).slice(0, 4).join(', '),
          }))));
          w.__busyObserver.observe({ type: 'long-animation-frame' });
        }
        let last = performance.now();
        const loop = (t) => {
          w.__frames.push(t - last);
          last = t;
          if (w.__frames.length < 100000 && !w.__stop) requestAnimationFrame(loop);
        };
        w.__stop = false;
        requestAnimationFrame(loop);
        w.__up = 0;
        document.addEventListener('mouseup', () => (w.__up = performance.now()), { capture: true, once: true });
      });
      const [x0, y0] = path(0, round);
      await page.mouse.move(cx + x0, cy + y0);
      await page.mouse.down();
      for (let s = 1; s <= 60; s++) {
        const [x, y] = path(s, round);
        await page.mouse.move(cx + x, cy + y);
      }
      await page.mouse.up();
      await page.waitForTimeout(300);
      frames.push(...(await page.evaluate(() => {
        window.__stop = true;
        return window.__frames.slice(1);
      })));
      busy.push(...(await page.evaluate(() => window.__busy)));
    }
    return { ...stats(frames), busiest: busy.sort((a, b) => b.ms - a.ms).slice(0, 3) };
  };
  // to and fro around the start; then 950 px a drag, beyond the drawn area, away and back
  r.pan = await framesWhileDragging((s) => (s ? [Math.sin(s / 10) * 300, Math.cos(s / 10) * 200 - 200] : [0, 0]));
  r.longPan = await framesWhileDragging((s, round) => {
    const d = round % 2 ? -1 : 1;
    return [d * (450 - s * 15), d * (150 - s * 5)];
  });
  await mkdir(join(SCREENS, 'screens'), { recursive: true });
  await page.screenshot({ path: join(SCREENS, 'screens', `bench-map-${n}.png`) });
  await page.getByRole('button', { name: 'Minimieren 🗗' }).click();

  await page.waitForTimeout(1000);
  r.heap = await heapMb(page);
  return r;
}

function report(ref, refAfter) {
  const cols = [...results.values()];
  const line = (label, f) => console.log(label.padEnd(44) + cols.map((c) => String(f(c)).padStart(22)).join(''));
  console.log('\n=== page benchmark (real program, lock on, headless Chromium) ===');
  line('spots', (c) => c.n.toLocaleString('en'));
  line('unlock → painted list', (c) => ms(c.unlock));
  line('  in the page (mousedown → shown)', (c) => ms(c.unlockInPage));
  // The floor no catalogue work can go under: the derivation and the view's first drawing.
  console.log('    with 10 spots, before / after:'.padEnd(44) + `${ms(ref.unlockInPage)} | ${ms(refAfter.unlockInPage)}`.padStart(22));
  line('  GetSpotTable answer in the page (store+JSON)', (c) => ms(c.hops.answer));
  line('  GetSpotTable body transfer', (c) => `${ms(c.hops.transfer)} ${c.hops.mb.toFixed(1)} MB`);
  line('  GetSpotTable text and JSON.parse in the page', (c) => ms(c.hops.decode));
  line('  GetSpotTable over the bridge from node', (c) => ms(c.getAllNode));
  for (let i = 0; i < (cols[0]?.searches.length ?? 0); i++) {
    line(`search "${cols[0].searches[i].q}" → list (180 ms debounce)`, (c) => ms(c.searches[i].ms));
    line('  in the page (input event → shown)', (c) => ms(c.searches[i].inPage));
    line('  shown', (c) => c.searches[i].summary ?? '');
  }
  line('select → detail with dossier p50 / max', (c) => `${ms(c.select.p50)} / ${ms(c.select.max)}`);
  line('  in the page (mousedown → shown)', (c) => `${ms(c.selectInPage.p50)} / ${ms(c.selectInPage.max)}`);
  line('save → list and detail p50 / max', (c) => `${ms(c.save.p50)} / ${ms(c.save.max)}`);
  line('  in the page (mousedown → shown)', (c) => `${ms(c.saveInPage.p50)} / ${ms(c.saveInPage.max)}`);
  const frames = (f) => `${f.p50.toFixed(0)} / ${f.p95.toFixed(0)} / ${f.max.toFixed(0)} ms`;
  for (const [label, key] of [['map pan', 'pan'], ['map long pan', 'longPan']]) {
    line(`${label} frame p50 / p95 / max`, (c) => frames(c[key]));
    // the longest of the page's own frames over 50 ms (its scripts are in the JSON lines above)
    line('  longest busy frame of the page itself', (c) => (c[key].busiest?.[0] ? ms(c[key].busiest[0].ms) : 'none'));
    console.log('  with 10 pins, before / after:'.padEnd(44) + `${frames(ref[key])}  |  ${frames(refAfter[key])}`.padStart(44));
  }
  line('idle JS heap after GC', (c) => `${c.heap.toFixed(1)} MB`);
  line('rows in the document (start / scrolled)', (c) => `${c.rows} / ${c.rowsAfterScroll}`);
}
