// End-to-end: the design tab, the security centre, the JSON export and deleting all data,
// against the real program in browser mode at the default window size. Skips when the
// program is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
type Browser = { page: Page; close(): Promise<void> };

describe.skipIf(!binary)('settings tabs', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  const dialogs: string[] = [];

  const shot = (name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const rootVar = (name: string) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
  async function openTab(label: string) {
    await page.getByRole('button', { name: 'Einstellungen' }).click();
    await page.getByRole('menuitem', { name: label }).click();
  }
  const spot = (codename: string) => ({
    codename, latitude: 51.45, longitude: 6.9, category: 'Industrial', status: 'Researched',
    danger_level: 'Medium', accessibility: 'Unknown', notes_markdown: '', history_chronicle: '',
  });

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser({ width: 1024, height: 768 });
    page = browser.page;
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.accept();
    });
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await page.getByText('Quorvel Zentrale').waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
  });

  it('keeps a chosen preset and a changed font across a reload', async () => {
    await openTab('Design & Theme');
    await page.getByTestId('design-tab').waitFor();
    await expect(page.getByTestId('preset-amber-copper').getAttribute('aria-pressed')).resolves.toBe('true');
    await page.getByTestId('preset-forest-jade').click();
    await expect(rootVar('--color-primary')).resolves.toBe('#10b981');
    await expect(page.getByTestId('design-custom').count()).resolves.toBe(0);

    await page.getByLabel('Schriftart').selectOption({ label: 'Inter' });
    await page.getByTestId('design-custom').waitFor();
    await expect(rootVar('--font-family')).resolves.toBe("'Inter', sans-serif");
    await expect(page.evaluate(() => document.fonts.load("16px 'Inter'").then((f) => f.length))).resolves.toBeGreaterThan(0);
    await shot('settings-design');

    await page.reload();
    await page.getByText('Quorvel Zentrale').waitFor();
    await expect(rootVar('--color-primary')).resolves.toBe('#10b981');
    await openTab('Design & Theme');
    await page.getByTestId('design-custom').waitFor();
    await expect(page.getByLabel('Schriftart').inputValue()).resolves.toBe("'Inter', sans-serif");
    await expect(page.getByTestId('preset-forest-jade').getAttribute('aria-pressed')).resolves.toBe('false');
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('brackwin-custom-design'))) ?? '{}');
    expect(stored).toMatchObject({ presetId: 'custom', colorPrimary: '#10b981', fontFamily: "'Inter', sans-serif" });

    // Courier New is not on this system: the shipped monospace face stands in for it.
    await page.getByLabel('Monospace-Schrift').selectOption({ label: 'Courier New' });
    await expect(page.evaluate(() => document.fonts.load("16px 'Courier New'").then((f) => f.length))).resolves.toBeGreaterThan(0);

    await page.getByRole('button', { name: 'Zurücksetzen' }).click();
    await expect(rootVar('--color-primary')).resolves.toBe('#d97706');
    await expect(page.getByTestId('preset-amber-copper').getAttribute('aria-pressed')).resolves.toBe('true');
  });

  it('locks and unlocks the catalogue through the security centre', async () => {
    await openTab('Sicherheit');
    const centre = page.getByTestId('security-centre');
    await centre.getByText('Klartext (Offen)').waitFor();
    await centre.getByRole('button', { name: 'Passwortschutz aktivieren' }).click();
    await centre.getByLabel('Neues Master-Passwort festlegen').fill(' geheim 1 ');
    await centre.getByLabel('Passwort bestätigen').fill(' geheim 2 ');
    await centre.getByRole('button', { name: 'Aktivieren', exact: true }).click();
    await expect(centre.getByTestId('security-error').textContent()).resolves.toBe('Die eingegebenen Passwörter stimmen nicht überein.');
    await expect(program.call('IsLockEnabled')).resolves.toBe(false);

    await centre.getByLabel('Passwort bestätigen').fill(' geheim 1 ');
    await centre.getByRole('button', { name: 'Aktivieren', exact: true }).click();
    await expect(centre.getByTestId('security-success').textContent()).resolves.toBe('Passwortschutz & SQLite-Verschlüsselung wurden erfolgreich aktiviert!');
    await expect.poll(() => centre.getByTestId('lock-badge').textContent()).toContain('Verschlüsselt');
    await expect(program.call('IsLockEnabled')).resolves.toBe(true);
    await shot('settings-security');

    await centre.getByRole('button', { name: 'Verschlüsselung aufheben' }).click();
    await centre.getByLabel('Aktuelles Passwort eingeben').fill('geheim 1');  // trimmed is not the same password
    await centre.getByRole('button', { name: 'Deaktivieren', exact: true }).click();
    await expect(centre.getByTestId('security-error').textContent()).resolves.toMatch(/^Ungültiges Passwort oder Entschlüsselungsfehler: .+/);
    await centre.getByLabel('Aktuelles Passwort eingeben').fill(' geheim 1 ');
    await centre.getByRole('button', { name: 'Deaktivieren', exact: true }).click();
    await expect(centre.getByTestId('security-success').textContent()).resolves.toBe('Verschlüsselung aufgehoben. Daten liegen wieder im Klartext vor.');
    await centre.getByText('Klartext (Offen)').waitFor();
    await expect(program.call('IsLockEnabled')).resolves.toBe(false);

    // The same centre below the welcome panel, with the clipboard switch.
    await page.getByRole('button', { name: 'Zurück zur Übersicht' }).click();
    await page.getByText('Quorvel Zentrale').waitFor();
    const below = page.getByTestId('security-centre');
    await below.getByText('Klartext (Offen)').waitFor();
    const sw = below.getByRole('switch', { name: 'Zwischenablage überwachen' });
    const before = await program.call<boolean>('IsClipboardMonitorEnabled');
    // The switch shows the backend's state once the page has read it.
    await expect.poll(() => sw.getAttribute('aria-checked')).toBe(String(before));
    await sw.click();
    await expect.poll(() => program.call('IsClipboardMonitorEnabled')).toBe(!before);
    await sw.click();
    await expect.poll(() => program.call('IsClipboardMonitorEnabled')).toBe(before);
  });

  it('exports the catalogue as JSON and deletes all data with the media folder', async () => {
    const photo = join(folders.dataDir, '..', `quorvel-e2e-settings-${process.pid}.jpg`);
    await writeFile(photo, 'jpeg bytes');
    const a = await program.call<number>('CreateSpot', spot('Walzwerk <b>Ost</b>'));
    const b = await program.call<number>('CreateSpot', spot('Zeche Nord'));
    await program.call('AddMediaFromLocalPath', a, photo, 'Image');
    await program.call('AddMediaFromLocalPath', b, photo, 'Image');
    await program.call('CreateTour', { title: 'Runde', planned_date: '', description: '' });
    const mediaDir = join(folders.dataDir, 'media');
    expect((await readdir(mediaDir)).sort()).toEqual([String(a), String(b)].sort());

    await page.reload();
    await page.getByText('Quorvel Zentrale').waitFor();
    await openTab('Rechtliches & Datenschutz');
    await page.getByTestId('legal-tab').waitFor();
    await expect(page.getByTestId('operator').textContent()).resolves.toContain('Ostervane');
    await page.getByText('~/.config/quorvel/user.key', { exact: false }).waitFor();
    await shot('settings-legal');

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Alle Anwendungsdaten als JSON-Backup exportieren' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe(`Quorvel_Data_Export_${new Date().toISOString().slice(0, 10)}.json`);
    const text = await readFile((await download.path())!, 'utf8');
    const doc = JSON.parse(text);
    expect(Object.keys(doc)).toEqual(['spots', 'tours', 'exportedAt', 'app', 'vendor']);
    expect(doc.spots.map((s: { codename: string }) => s.codename).sort()).toEqual(['Walzwerk <b>Ost</b>', 'Zeche Nord']);
    expect(doc.tours.map((t: { title: string }) => t.title)).toEqual(['Runde']);
    expect(doc).toMatchObject({ app: 'Quorvel', vendor: 'Ostervane' });
    expect(doc.exportedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(text.split('\n')[1]).toBe('  "spots": [');

    dialogs.length = 0;
    await page.getByRole('button', { name: 'Alle lokalen Sektoren und Routen unwiderruflich löschen' }).click();
    await page.getByText('Alle lokalen Daten wurden gelöscht.').waitFor();
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0]).toContain('WARNUNG: Möchtest du wirklich ALLE lokalen Daten');
    expect(dialogs[0]).toContain('backups/');
    await page.getByText('Quorvel Zentrale').waitFor();  // back on the spot view
    await expect(program.call('GetAllSpots')).resolves.toBeNull();
    await expect(program.call('GetAllTours')).resolves.toBeNull();
    await expect(readdir(mediaDir)).resolves.toEqual([]);
    await expect(readFile(photo, 'utf8')).resolves.toBe('jpeg bytes');  // the user's own file stays
  });
});
