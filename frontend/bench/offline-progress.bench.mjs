// Offline-maps benchmark against the real program (not a test: prints figures).
//   node bench/offline-progress.bench.mjs [--radius=12] [--zoom=13|15|17]
// A region is downloaded from the local fake tile server with the backend's 16 workers while
// the offline tab is open; measured in the page: progress events received per second, the
// frame intervals while they arrive, and long tasks (> 50 ms). Two runs: the fake answering
// at once (the highest event rate) and with 20 ms per tile (a fast real server).
import { launchBrowser } from '../tests/support/browser.mjs';
import { startFakes } from '../tests/support/fakes.mjs';
import { makeFolders, programPath, startProgram } from '../tests/support/program.mjs';

const arg = (name, fallback) => Number((process.argv.find((a) => a.startsWith(`--${name}=`)) ?? `=${fallback}`).split('=')[1]);
const RADIUS = arg('radius', 12);
const ZOOM = arg('zoom', 15);
if (!programPath()) {
  console.log('build/quorvel does not exist: nothing to measure.');
  process.exit(0);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return { n: 0, mean: 0, p50: 0, p95: 0, max: 0 };
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, mean: s.reduce((a, b) => a + b, 0) / s.length, p50: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const ms = (x) => `${x.toFixed(1)} ms`;

// Counts every delivered progress event and records frame intervals and long tasks.
const PROBE = () => {
  const w = window;
  w.__probe = { events: 0, firstEvent: 0, lastEvent: 0, handlerMs: 0, frames: [], longTasks: [], recording: false };
  const orig = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, opts) {
    if (type === 'tile_download_progress') {
      const inner = listener;
      listener = function (ev) {
        const p = w.__probe;
        const now = performance.now();
        if (!p.events) p.firstEvent = now;
        p.events++;
        p.lastEvent = now;
        try {
          return inner.call(this, ev);
        } finally {
          p.handlerMs += performance.now() - now;
        }
      };
    }
    return orig.call(this, type, listener, opts);
  };
  let last = 0;
  const loop = (t) => {
    const p = w.__probe;
    if (p.recording && last) p.frames.push(t - last);
    last = t;
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (w.__probe.recording) w.__probe.longTasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: false });
  } catch {}
};

const fakes = await startFakes();
fakes.options.oneTile = true; // drawing a picture per tile would make the fake the bottleneck
const folders = await makeFolders();
const program = await startProgram(folders, fakes.base);
const browser = await launchBrowser({ width: 1440, height: 900 });
const { page } = browser;
try {
  await page.addInitScript(PROBE);
  await page.goto(program.url);
  await page.getByText('Quorvel Zentrale').waitFor();
  await page.getByRole('button', { name: 'Einstellungen' }).click();
  await page.getByRole('menuitem', { name: 'Offline Karten' }).click();
  await page.getByTestId('offline-tab').waitFor();
  await page.getByLabel('Ziel-Region auswählen').selectOption({ label: 'Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)' });
  await page.getByLabel(/Download-Radius/).fill(String(RADIUS));
  await page.getByRole('button', { name: `Zoom ${ZOOM}`, exact: false }).click();
  const total = await program.call('EstimateTileCount', 51.4508, 7.0131, RADIUS, ZOOM);
  console.log(`region: Ruhrgebiet, ${RADIUS} km, zoom ${ZOOM}: ${total} tiles, 16 workers`);

  // The same page with nothing running, for comparison on this machine.
  await page.evaluate(() => Object.assign(window.__probe, { frames: [], longTasks: [], recording: true }));
  await page.waitForTimeout(5000);
  const idle = await page.evaluate(() => {
    window.__probe.recording = false;
    return { frames: window.__probe.frames, longTasks: window.__probe.longTasks };
  });
  const fi = stats(idle.frames);
  console.log(`\nidle page (5 s): frame interval mean ${ms(fi.mean)} p95 ${ms(fi.p95)} max ${ms(fi.max)}, long tasks ${idle.longTasks.length}`);

  for (const delay of [0, 20]) {
    await program.call('ClearCache');
    fakes.options.tileDelayMs = delay;
    await page.evaluate(() => Object.assign(window.__probe, { events: 0, firstEvent: 0, lastEvent: 0, handlerMs: 0, frames: [], longTasks: [], recording: true }));
    const t0 = Date.now();
    await page.getByRole('button', { name: 'Offline speichern' }).click();
    await page.getByTestId('download-status').getByText(/Download erfolgreich abgeschlossen!|Abgeschlossen —/).waitFor({ timeout: 600_000 });
    const wall = (Date.now() - t0) / 1000;
    const p = await page.evaluate(() => {
      const p = window.__probe;
      p.recording = false;
      return { events: p.events, span: (p.lastEvent - p.firstEvent) / 1000, handlerMs: p.handlerMs, frames: p.frames, longTasks: p.longTasks };
    });
    const f = stats(p.frames);
    const lt = stats(p.longTasks);
    console.log(`\nfake tile server ${delay ? `${delay} ms per tile` : 'answering at once'}:`);
    console.log(`  download: ${wall.toFixed(1)} s wall, ${(total / wall).toFixed(0)} tiles/s`);
    console.log(`  progress events received: ${p.events} of ${total} (${(p.events / Math.max(p.span, 0.001)).toFixed(0)} per second while they arrived)`);
    console.log(`  page script per event (parse + handler): ${((p.handlerMs * 1000) / Math.max(p.events, 1)).toFixed(1)} µs, ${(p.handlerMs / Math.max(p.span, 0.001) / 10).toFixed(1)} % of the time`);
    console.log(`  frame interval: n=${f.n} mean ${ms(f.mean)} p50 ${ms(f.p50)} p95 ${ms(f.p95)} max ${ms(f.max)}`);
    console.log(`  long tasks (>50 ms): ${lt.n}${lt.n ? `, max ${ms(lt.max)}` : ''}`);
  }
} finally {
  fakes.options.tileDelayMs = 0;
  await browser.close();
  await program.stop();
  await fakes.close();
  await folders.cleanup();
}
