// End-to-end: the offline-maps tab and the home location against the real program in
// browser mode, with a fake Nominatim and a fake tile server; the layout of every view at
// the default window size. Skips when build/quorvel is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
const REGIONS_KEY = 'brackwin-downloaded-regions';
type Browser = { page: Page; close(): Promise<void> };
const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });

describe.skipIf(!binary)('offline maps and home location', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  const confirms: string[] = [];
  let acceptConfirm = true;

  const stats = () => program.call<{ count: number; size_mb: number }>('GetCacheStats');
  const storedRegions = () => page.evaluate((k) => localStorage.getItem(k), REGIONS_KEY);
  const status = () => page.getByTestId('download-status');
  const regionCards = () => page.getByTestId('region-card');

  async function openOfflineTab() {
    await page.getByRole('button', { name: 'Einstellungen' }).click();
    await page.getByRole('menuitem', { name: 'Offline Karten' }).click();
    await page.getByTestId('offline-tab').waitFor();
  }

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser();
    page = browser.page;
    page.on('dialog', async (d) => {
      confirms.push(d.message());
      if (acceptConfirm) await d.accept();
      else await d.dismiss();
    });
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await page.getByText('Quorvel Zentrale').waitFor();
    // A damaged region list from an earlier version must not break the tab.
    await page.evaluate((k) => localStorage.setItem(k, '[{"id": "1", "name": "Ruhr'), REGIONS_KEY);
    await openOfflineTab();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
  });

  it('shows the settings frame and an empty region list for an unreadable stored list', async () => {
    await page.getByRole('heading', { name: 'Einstellungen' }).waitFor();
    await page.getByText('System', { exact: true }).waitFor();
    await page.getByText('Powered by Ostervane').waitFor();
    await page.getByText('Noch keine Regionen heruntergeladen.', { exact: false }).waitFor();
    await expect(page.getByTestId('cache-count').textContent()).resolves.toBe('0 Tiles');
    // another tab shows its own content; the back button leaves the settings
    await page.getByRole('tab', { name: 'Add-ons' }).click();
    await page.getByTestId('addons-tab').waitFor();
    await page.getByRole('button', { name: 'Zurück zur Übersicht' }).click();
    await page.getByText('Quorvel Zentrale').waitFor();
    await openOfflineTab();
    await expect(page.getByRole('tab', { name: 'Offline Karten' }).getAttribute('aria-selected')).resolves.toBe('true');
  });

  it('finds an address through Nominatim, stores it as home location and removes it', async () => {
    const box = page.getByTestId('home-box');
    await box.getByText('Noch kein Startpunkt hinterlegt.', { exact: false }).waitFor();
    const field = page.getByPlaceholder('z. B. Musterstraße 12, 45479 Mülheim');
    await field.fill('  Mu ');
    await box.getByRole('button', { name: 'Suchen' }).click();
    await page.getByText('Bitte mindestens drei Zeichen eingeben.').waitFor();
    expect(fakes.requests.some((r) => r.startsWith('/search?'))).toBe(false);

    // Two searches inside one second: the second waits for its turn and is no error.
    await field.fill('Musterstraße 12, Mülheim');
    await field.press('Enter');
    const hit = box.getByRole('button', { name: /Musterstraße 12, Broich/ });
    await hit.waitFor();
    await field.press('Enter');
    await expect.poll(() => fakes.requests.filter((r) => r.startsWith('/search?')).length).toBe(2);
    await box.getByRole('button', { name: 'Suchen' }).and(page.locator(':enabled')).waitFor();
    expect(await page.getByText('Adresssuche fehlgeschlagen.').count()).toBe(0);
    // the entry whose longitude is no number is left out by the backend
    await expect(box.getByRole('list', { name: 'Gefundene Adressen' }).getByRole('listitem').count()).resolves.toBe(1);
    await box.getByText('51.42710, 6.86170').waitFor();

    await hit.click();
    await page.getByText('Startpunkt gespeichert.').waitFor();
    await box.getByTestId('home-stored').getByText('Musterstraße 12, Broich', { exact: false }).waitFor();
    await expect(field.inputValue()).resolves.toBe('');
    await expect(program.call('GetHomeLocation')).resolves.toEqual({
      label: 'Musterstraße 12, Broich, Mülheim an der Ruhr, 45479, Deutschland', lat: 51.4271, lon: 6.8617, is_set: true,
    });
    await page.getByText('Anderen Startpunkt suchen').waitFor();

    await field.fill('nirgendwo');
    await field.press('Enter');
    await page.getByText('Keine Adresse gefunden.').waitFor();
    await shot(page, 'offline-home');

    await box.getByRole('button', { name: 'Startpunkt entfernen' }).click();
    await page.getByText('Startpunkt entfernt.').waitFor();
    await box.getByText('Noch kein Startpunkt hinterlegt.', { exact: false }).waitFor();
    await expect(program.call('GetHomeLocation')).resolves.toMatchObject({ is_set: false });
  });

  it('names the tile server, its credit and lets the user store another one', async () => {
    const box = page.getByTestId('tile-source');
    await expect(box.getByTestId('tile-source-url').textContent()).resolves.toBe(`${fakes.base}/basemap`);
    await expect(box.getByTestId('tile-source-origin').textContent()).resolves.toBe('aus der Umgebungsvariable QUORVEL_TILE_BASE_URL');
    await box.getByText('Öffentliche Kachelserver beschränken Massen-Downloads', { exact: false }).waitFor();

    await box.getByRole('button', { name: 'Andere Kachel-Adresse eintragen' }).click();
    const input = box.getByLabel('Eigene Kachel-Adresse');
    await input.fill('ftp://tiles.example.org');
    await box.getByRole('button', { name: 'Übernehmen' }).click();
    await box.getByText('Die Kachel-Adresse muss mit http:// oder https:// beginnen.').waitFor();
    await input.fill('https://tile.openstreetmap.org/{z}/{x}/{y}.png');
    await box.getByRole('button', { name: 'Übernehmen' }).click();
    await page.getByText('Kachel-Adresse gespeichert.').waitFor();
    // the variable still wins; the stored address waits for the day it is unset
    await box.getByText('Gespeichert ist', { exact: false }).getByText('https://tile.openstreetmap.org').waitFor();
    const settings = JSON.parse(await readFile(join(folders.dataDir, 'settings.json'), 'utf8'));
    expect(settings.tile_base_url).toBe('https://tile.openstreetmap.org');

    await box.getByRole('button', { name: 'Andere Kachel-Adresse eintragen' }).click();
    await box.getByRole('button', { name: 'Standard verwenden' }).click();
    await page.getByText('Standard-Kachelserver wird verwendet.').waitFor();
    await expect(program.call('GetTileSource')).resolves.toMatchObject({ setting: '', source: 'env' });
  });

  it('asks before a large job and downloads a small region to 100 %', async () => {
    await page.getByLabel('Ziel-Region auswählen').selectOption({ label: 'Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)' });
    await page.getByLabel(/Download-Radius/).fill('35');
    await page.getByRole('button', { name: 'Zoom 17 (Fein)' }).click();
    const large = await program.call<number>('EstimateTileCount', 51.4508, 7.0131, 35, 17);
    expect(large).toBeGreaterThan(100_000);
    const estimate = page.getByTestId('estimate');
    await estimate.getByText('Großer Auftrag.').waitFor();
    await shot(page, 'offline-large');
    acceptConfirm = false;
    await page.getByRole('button', { name: 'Offline speichern' }).click();
    await expect.poll(() => confirms.length).toBe(1);
    acceptConfirm = true;
    expect(confirms[0]).toContain(`Großer Download\n\n${large.toLocaleString('de-DE')} Kacheln\nSpeicherbedarf: etwa `);
    expect(confirms[0]).toContain(' (Richtwert)\n\nDer Download läuft im Hintergrund');
    expect(confirms[0].endsWith('Jetzt starten?')).toBe(true);
    await expect(status().textContent()).resolves.toBe('Downloader bereit.');
    confirms.length = 0;

    await page.getByLabel('Ziel-Region auswählen').selectOption({ label: 'Eigene Kartenzentrierung verwenden' });
    await page.getByLabel(/Download-Radius/).fill('1');
    await page.getByRole('button', { name: 'Zoom 13 (Grob)' }).click();
    const expected = await program.call<number>('EstimateTileCount', 51.43, 6.88, 1, 13);
    await estimate.getByText(`${expected} Kacheln · ~`, { exact: false }).waitFor();
    await estimate.getByText('Kacheln sind die einzelnen Kartenbilder.', { exact: false }).waitFor();
    const before = fakes.requests.filter((r) => r.startsWith('/basemap/')).length;

    await page.getByRole('button', { name: 'Offline speichern' }).click();
    await page.getByTestId('progress-percent').getByText('100 %').waitFor();
    await status().getByText('Download erfolgreich abgeschlossen!').waitFor();
    await page.getByText(`${expected} Kacheln neu geladen.`).waitFor();
    expect(confirms).toEqual([]);
    expect(fakes.requests.filter((r) => r.startsWith('/basemap/')).length - before).toBe(expected);
    const card = regionCards().filter({ hasText: 'Benutzerdefiniert (51.4300, 6.8800)' });
    await card.waitFor();
    await card.getByText('Max 13').waitFor();
    await expect(page.getByTestId('cache-count').textContent()).resolves.toBe(`${expected} Tiles`);
    expect((await stats()).count).toBe(expected);
    const stored = JSON.parse((await storedRegions())!);
    expect(stored).toEqual([expect.objectContaining({ name: 'Benutzerdefiniert (51.4300, 6.8800)', lat: 51.43, lon: 6.88, radius: 1, maxZoom: 13, tilesCount: expected, failedCount: 0 })]);
    await shot(page, 'offline-tab');
  });

  it('cancels a larger download mid-way and adds no region for it', async () => {
    fakes.options.tileDelayMs = 250;
    await page.getByLabel('Ziel-Region auswählen').selectOption({ label: 'Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)' });
    await page.getByLabel(/Download-Radius/).fill('6');
    await page.getByRole('button', { name: 'Zoom 15 (Mittel)' }).click();
    const total = await program.call<number>('EstimateTileCount', 51.4508, 7.0131, 6, 15);
    await page.getByTestId('estimate').getByText(`${total.toLocaleString('de-DE')} Kacheln`, { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Offline speichern' }).click();
    await status().getByText(/^Geladen: \d+ \/ \d+ Kacheln$/).waitFor();
    // controls are locked while it runs
    await expect(page.getByLabel('Ziel-Region auswählen').isDisabled()).resolves.toBe(true);
    await page.getByText(/^noch ~.* Kacheln\/s$/).waitFor();
    await shot(page, 'offline-progress');
    await page.getByRole('button', { name: 'Download abbrechen' }).click();
    await status().getByText('Abgebrochen: Download wurde abgebrochen.').waitFor();
    await page.getByText('Download abbrechen').waitFor({ state: 'detached' });
    fakes.options.tileDelayMs = 0;
    const kept = (await stats()).count;
    expect(kept).toBeGreaterThan(await program.call<number>('EstimateTileCount', 51.43, 6.88, 1, 13));
    expect(kept).toBeLessThan(total + 10);
    expect(JSON.parse((await storedRegions())!)).toHaveLength(1);
    await expect(regionCards().count()).resolves.toBe(1);
  });

  it('detects a region already on disk, deletes a region and clears the cache', async () => {
    // Back to the tab: the cancelled job's lower levels cover the Ruhr centre, so it is detected.
    await page.getByRole('button', { name: 'Zurück zur Übersicht' }).click();
    await openOfflineTab();
    const ruhr = regionCards().filter({ hasText: 'Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)' });
    await ruhr.getByText('Zuvor heruntergeladen').waitFor();
    await expect(regionCards().count()).resolves.toBe(2);

    confirms.length = 0;
    const own = 'Benutzerdefiniert (51.4300, 6.8800)';
    await page.getByRole('button', { name: `Region löschen: ${own}` }).click();
    await page.getByText(`Kartenmaterial für "${own}" gelöscht.`).waitFor();
    expect(confirms).toEqual([`Möchtest du das Kartenmaterial für "${own}" wirklich von deiner Festplatte löschen?`]);
    await expect(regionCards().count()).resolves.toBe(1);
    expect(await program.call('CheckTileExists', 51.43, 6.88, 13)).toBe(false);
    expect(JSON.parse((await storedRegions())!).map((r: { name: string }) => r.name)).toEqual(['Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)']);

    await page.getByRole('button', { name: 'Cache leeren' }).click();
    await page.getByText('Offline-Karten-Cache geleert.').waitFor();
    expect(confirms.at(-1)).toBe('Möchtest du den gesamten Offline-Karten-Cache wirklich löschen?');
    await expect.poll(() => page.getByTestId('cache-count').textContent()).toBe('0 Tiles');
    expect((await stats()).count).toBe(0);
    await expect(page.getByRole('button', { name: 'Cache leeren' }).isDisabled()).resolves.toBe(true);
    await expect(regionCards().count()).resolves.toBe(1); // the list is left as it is
  });

  it('fits the default window: screenshots of the offline tab', async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.getByTestId('offline-tab').waitFor();
    await shot(page, 'offline-tab-1024');
    await page.getByRole('button', { name: 'Seitenleiste ausblenden' }).click();
    await page.waitForTimeout(300);
    await shot(page, 'offline-tab-1024-wide');
    await page.getByRole('button', { name: 'Seitenleiste einblenden' }).click();
    await page.setViewportSize({ width: 1440, height: 900 });
  });
});

describe.skipIf(!binary)('spot detail at the default window size', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    await program.call('CreateSpot', {
      codename: 'Zeche-Zollverein-Ost', real_name: 'Schachtanlage 3/7/10', latitude: 51.4862, longitude: 7.0459,
      category: 'Industrial', status: 'Researched', danger_level: 'High', accessibility: 'Difficult',
      notes_markdown: '', history_chronicle: '',
    });
    browser = await launchBrowser({ width: 1024, height: 768 });
    page = browser.page;
    await page.goto(program.url);
    await page.locator('[data-testid=spot-list] [aria-label^="Sektor Zeche-Zollverein-Ost,"]').click();
    await page.getByTestId('main-map').waitFor();
    // the tiles come from the fake server, so its credit replaces the built-in one
    await page.locator('[data-testid=main-map] .leaflet-control-attribution').getByText('Eigener Kachelserver (127.0.0.1)', { exact: false }).waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
  });

  it.each([
    [1024, 768],
    [1440, 900],
  ])('leaves the dossier room at %d × %d', async (width, height) => {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(400);
    await shot(page, `detail-${width}`);
    const tablist = page.getByRole('tablist').filter({ hasText: 'Zustand & Notizen' });
    expect((await tablist.boundingBox())!.width).toBeGreaterThan(520);
    for (const name of ['Zustand & Notizen', 'Historie & Chronik', 'Recherche & OSINT']) {
      const tab = tablist.getByRole('tab', { name });
      expect(await tab.evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);
    }
    // the hazard field shows its whole placeholder
    const hazard = page.locator('input[placeholder="z.B. Einsturzgefahr..."]');
    expect(await hazard.evaluate((el: HTMLInputElement) => {
      const probe = document.createElement('span');
      probe.style.cssText = `font: ${getComputedStyle(el).font}; position: absolute; visibility: hidden; white-space: pre`;
      probe.textContent = el.placeholder;
      document.body.append(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const cs = getComputedStyle(el);
      return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) >= need;
    })).toBe(true);
    const contact = page.getByRole('button', { name: 'Kontakt hinzufügen' });
    expect(await contact.evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);
    await page.getByText('Keine Sicherheitsvorkehrungen eingetragen.').scrollIntoViewIfNeeded();
    const precautions = await page.locator('input[placeholder="z.B. Atemschutzmaske..."]').boundingBox();
    expect(precautions!.x + precautions!.width).toBeLessThanOrEqual(width);
    await page.getByText('Geokoordinaten').scrollIntoViewIfNeeded();
    await page.waitForTimeout(200);
    await shot(page, `detail-${width}-below`);
    await page.evaluate(() => document.querySelectorAll('.body').forEach((b) => (b.scrollTop = 0)));
  });
});
