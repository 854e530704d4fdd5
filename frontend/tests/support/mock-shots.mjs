// Screenshots of the main views against the mock backend (development aid).
import { spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { launchBrowser } from './browser.mjs';

const out = process.argv[2] ?? '/work/main/test-output/screens/mock';
await mkdir(out, { recursive: true });
const port = 5180 + Math.floor(Math.random() * 500);
const mock = spawn('node', [new URL('../mock-backend.mjs', import.meta.url).pathname, String(port), '--locked', '--spots=40'], { stdio: 'inherit' });
await new Promise((r) => setTimeout(r, 800));
const b = await launchBrowser();
const { page } = b;
page.on('console', (m) => m.type() === 'error' && console.log('console:', m.text()));
page.on('pageerror', (e) => console.log('pageerror:', e.message));
try {
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.getByPlaceholder('Passwort eingeben...').waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${out}/01-lock.png` });
  await page.getByPlaceholder('Passwort eingeben...').fill('falsch');
  await page.getByRole('button', { name: 'Daten freigeben' }).click();
  await page.waitForTimeout(150);
  await page.screenshot({ path: `${out}/02-lock-wrong.png` });
  await page.getByPlaceholder('Passwort eingeben...').fill('geheim');
  await page.getByRole('button', { name: 'Daten freigeben' }).click();
  await page.getByText('Quorvel Zentrale').waitFor();
  await page.waitForTimeout(400);
  await page.screenshot({ path: `${out}/03-welcome.png` });
  await page.getByRole('button', { name: /Sektor EISENWERK-NORD/i }).click();
  await page.waitForTimeout(1800);
  await page.screenshot({ path: `${out}/04-detail.png` });
  await page.getByRole('button', { name: 'Filter' }).click();
  await page.getByRole('button', { name: '🟢 Besucht' }).click();
  await page.waitForTimeout(500);
  await page.screenshot({ path: `${out}/05-filter.png` });
  await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${out}/06-research.png` });
  await page.getByRole('button', { name: 'Bearbeiten' }).first().click();
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${out}/07-editor.png` });
  await page.getByRole('button', { name: 'Abbrechen' }).click();
  await page.getByRole('tab', { name: 'Historisch' }).click();
  await page.waitForTimeout(1500);
  await page.screenshot({ path: `${out}/08-historical.png` });
} finally {
  await b.close();
  mock.kill();
}
