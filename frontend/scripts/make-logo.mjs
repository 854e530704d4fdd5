// Writes src/assets/logo.png from src/assets/logo.svg, rendered by the same Chromium the
// browser tests drive, 480 px wide (twice the widest place the page shows it, 15rem).
// The page shows the raster copy: without a graphics card the SVG's glow filters took
// 30–40 ms to paint each time the lock screen or the sidebar was drawn.
import { readFileSync, writeFileSync } from 'node:fs';
import { launchBrowser } from '../tests/support/browser.mjs';

const source = new URL('../src/assets/logo.svg', import.meta.url);
const target = new URL('../src/assets/logo.png', import.meta.url);
const svg = readFileSync(source, 'utf8');
const [, w, h] = /width="(\d+)" height="(\d+)"/.exec(svg).map(Number);
const width = 480;
const height = Math.round((width * h) / w);
const browser = await launchBrowser({ width, height });
try {
  await browser.page.setContent(
    `<html><body style="margin:0;background:transparent"><img style="display:block;width:${width}px" src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}"></body></html>`,
  );
  await browser.page.waitForTimeout(300);
  writeFileSync(target, await browser.page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } }));
} finally {
  await browser.close();
}
