// End-to-end: the page against the real program in browser mode, a temporary data folder
// and local fakes of the outside map services. Skips when build/quorvel is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';
// @ts-expect-error plain JavaScript helpers
import { encodePng } from '../tests/support/png.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
if (!binary) console.warn('[e2e] build/quorvel does not exist: end-to-end tests skipped (build the program first).');

type Browser = { page: Page; close(): Promise<void> };
const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });

/**
 * Waits until the element keeps its place over several reads. A popup opened near the map's
 * edge pans the map; on a busy machine the browser's own stability check can pass between two
 * animation steps and the click then lands where the button no longer is.
 */
async function settled(el: Locator) {
  let last = '';
  let still = 0;
  await expect
    .poll(
      async () => {
        const box = JSON.stringify(await el.boundingBox());
        still = box === last ? still + 1 : 0;
        last = box;
        return still;
      },
      { interval: 150, timeout: 10_000 },
    )
    .toBeGreaterThanOrEqual(2);
}

/** Answers the page's confirm and prompt dialogs; prompts take the queued texts in order. */
function answerDialogs(page: Page, prompts: (string | null)[]) {
  page.on('dialog', async (d) => {
    if (d.type() === 'prompt') {
      const text = prompts.shift();
      if (text === null || text === undefined) await d.dismiss();
      else await d.accept(text);
    } else await d.accept();
  });
}

describe.skipIf(!binary)('lock screen', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program | null = null;
  let browser: Browser;

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    const first = await startProgram(folders, fakes.base);
    await first.call('CreateSpot', {
      codename: 'Stellwerk-Süd', real_name: 'Altes Stellwerk', latitude: 51.5, longitude: 7.4, category: 'Industrial',
      status: 'Researched', danger_level: 'Low', accessibility: 'Unknown', notes_markdown: '', history_chronicle: '',
    });
    await first.call('EnableLock', 'Sesam-öffne-dich-42');
    await first.stop();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
  });

  it('shakes on a wrong password and opens with the right one', async () => {
    const { page } = browser;
    // The main view is built behind the lock screen; until the lock opens it asks for nothing.
    const methods: string[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/bridge/call')) methods.push(JSON.parse(r.postData() ?? '{}').method);
    });
    await page.goto(program!.url);
    const field = page.getByPlaceholder('Passwort eingeben...');
    await field.waitFor();
    await expect(page.getByRole('button', { name: 'Daten freigeben' }).isDisabled()).resolves.toBe(true);
    await expect.poll(() => page.getByText('Quorvel Zentrale').count()).toBe(1);
    await expect(page.getByText('Quorvel Zentrale').isVisible()).resolves.toBe(false);
    await page.waitForTimeout(300);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      await expect(page.evaluate(() => !!document.activeElement?.closest('.frame'))).resolves.toBe(false);
    }
    await shot(page, 'lock-screen');

    await field.fill('falsch');
    await page.getByRole('button', { name: 'Daten freigeben' }).click();
    await page.getByText('Ungültiges Master-Passwort. Bitte erneut versuchen.').waitFor();
    await expect.poll(() => page.locator('[data-testid=lock-card]').getAttribute('data-shakes')).toBe('1');
    await expect(field.inputValue()).resolves.toBe('falsch');
    await shot(page, 'lock-screen-wrong');

    expect(methods).toEqual(['IsAppLocked', 'UnlockApp']);

    await field.fill('Sesam-öffne-dich-42');
    await page.getByRole('button', { name: 'Daten freigeben' }).click();
    await page.getByText('Quorvel Zentrale').waitFor();
    await expect(page.getByPlaceholder('Passwort eingeben...').count()).resolves.toBe(0);
    await page.locator('[data-testid=spot-list] [aria-label^="Sektor Stellwerk-Süd,"]').waitFor();
    await page.getByText('1 Sektoren gesichert').waitFor();
    expect(methods).toContain('GetSpotTable');
  });
});

describe.skipIf(!binary)('catalogue', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  const prompts: (string | null)[] = [];

  const row = (codename: string) => page.locator(`[data-testid=spot-list] [aria-label^="Sektor ${codename},"]`);
  const spots = () => program.call<{ id: number; codename: string }[] | null>('GetAllSpots').then((l) => l ?? []);

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser();
    page = browser.page;
    answerDialogs(page, prompts);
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

  async function createSpot(codename: string, fill: (p: Page) => Promise<void>) {
    await page.getByRole('button', { name: 'Neuen Sektor sichern' }).click();
    await page.getByText('Neuen Lost Place hinzufügen').waitFor();
    await page.getByLabel('Codename (Zwingend)').fill(codename);
    await fill(page);
    await page.getByRole('button', { name: 'Speichern', exact: true }).click();
    await row(codename).waitFor();
  }

  it('creates, edits, searches, filters and deletes spots', async () => {
    await shot(page, 'welcome');
    // a blank codename is refused
    await page.getByRole('button', { name: 'Neuen Sektor sichern' }).click();
    await page.getByLabel('Codename (Zwingend)').fill('   ');
    await page.getByRole('button', { name: 'Speichern', exact: true }).click();
    await page.getByText('Ein Codename wird benötigt.').waitFor();
    await page.getByRole('button', { name: 'Abbrechen' }).click();

    await createSpot('Eisenwerk-Nord', async (p) => {
      await p.getByLabel('Geokoordinaten-Schnellimport (DMS, DDM, DD einfügen)').fill('51°25\'48.0"N 6°52\'48.0"E');
      await expect(p.getByLabel('Breitengrad (Lat)').inputValue()).resolves.toBe('51.43');
      await expect(p.getByLabel('Längengrad (Lon)').inputValue()).resolves.toBe('6.88');
      await p.getByLabel('Status', { exact: true }).selectOption('Researched');
      await shot(p, 'editor');
    });
    await createSpot('Zeche-Süd', async (p) => {
      await p.getByLabel('Geokoordinaten-Schnellimport (DMS, DDM, DD einfügen)').fill('51.4012, 6.9501');
      await p.getByLabel('Status', { exact: true }).selectOption('Visited');
      await p.getByLabel('Gefahrenstufe').selectOption('High');
    });
    expect((await spots()).map((s) => s.codename).sort()).toEqual(['Eisenwerk-Nord', 'Zeche-Süd']);
    await expect(page.getByTestId('sidebar-count').textContent()).resolves.toContain('2 Sektoren gesichert');

    // edit
    await row('Eisenwerk-Nord').click();
    await page.getByRole('button', { name: 'Bearbeiten' }).first().click();
    await page.getByLabel('Echter Name (Geheim)').fill('Phoenix-West');
    await page.getByRole('button', { name: 'Speichern', exact: true }).click();
    await page.getByText('Echter Name', { exact: true }).waitFor();
    await page.getByText('Phoenix-West').first().waitFor();
    const stored = (await spots()).find((s) => s.codename === 'Eisenwerk-Nord') as { real_name?: string; latitude?: number };
    expect(stored.real_name).toBe('Phoenix-West');
    expect(stored.latitude).toBeCloseTo(51.43, 6);

    // search
    await page.getByPlaceholder('Spot-Volltextsuche...').fill('Zeche');
    await page.getByTestId('list-summary').getByText('1 von 2 Spots').waitFor();
    await expect(row('Eisenwerk-Nord').count()).resolves.toBe(0);
    await page.getByRole('button', { name: 'Suche leeren' }).click();

    // filter
    await page.getByRole('button', { name: 'Filter' }).click();
    await page.getByRole('button', { name: '🟢 Besucht' }).click();
    await page.getByTestId('list-summary').getByText('1 von 2 Spots').waitFor();
    await expect(row('Zeche-Süd').count()).resolves.toBe(1);
    await expect(row('Eisenwerk-Nord').count()).resolves.toBe(0);
    await shot(page, 'list-filtered');
    await page.getByRole('button', { name: '✕ Reset' }).click();
    await row('Eisenwerk-Nord').waitFor();
    await page.getByRole('button', { name: 'Filter' }).click();

    // delete
    await row('Zeche-Süd').click();
    await page.getByRole('button', { name: 'Spot löschen' }).click();
    await page.getByText('Quorvel Zentrale').waitFor();
    await row('Zeche-Süd').waitFor({ state: 'detached' });
    expect((await spots()).map((s) => s.codename)).toEqual(['Eisenwerk-Nord']);
  });

  it('places and deletes a waypoint by right click', async () => {
    await row('Eisenwerk-Nord').click();
    const map = page.getByTestId('main-map');
    await map.waitFor();
    await page.waitForTimeout(1600); // the map flies to the spot
    await shot(page, 'detail');
    prompts.push('Schranke am Tor');
    await map.click({ button: 'right', position: { x: 120, y: 90 } });
    await page.getByText('Hilfspin setzen').waitFor();
    await page.getByRole('menuitem', { name: '🚙 Parkplatz' }).click();
    const marker = page.locator('[data-testid=main-map] .wp-marker');
    await marker.waitFor();
    const spotId = (await spots())[0].id;
    const wps = await program.call<{ wp_type: string; description: string }[]>('GetWaypointsForSpot', spotId);
    expect(wps).toHaveLength(1);
    expect(wps[0]).toMatchObject({ wp_type: 'Parking', description: 'Schranke am Tor' });

    // a cancelled prompt creates nothing
    prompts.push(null);
    await map.click({ button: 'right', position: { x: 200, y: 60 } });
    await page.getByRole('menuitem', { name: '👣 Einstiegspunkt' }).click();
    await page.waitForTimeout(300);
    await expect(marker.count()).resolves.toBe(1);

    await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
    await page.getByTestId('waypoint-row').getByText('Schranke am Tor').waitFor();
    await marker.click();
    const remove = page.getByRole('button', { name: 'Pin löschen' });
    await settled(remove);
    await remove.click();
    await page.getByText('Keine Hilfspins gesetzt.', { exact: false }).waitFor();
    await marker.waitFor({ state: 'detached' });
    await expect(program.call('GetWaypointsForSpot', spotId)).resolves.toBeNull();
  });

  it('attaches a photo by upload and shows it in the gallery', async () => {
    const dir = join(folders.dataDir, '..', `quorvel-e2e-photos-${process.pid}`);
    await mkdir(dir, { recursive: true });
    const photo = join(dir, 'halle.png');
    await writeFile(photo, encodePng(320, 240, (x: number, y: number) => [40 + (x % 80), 60 + (y % 60), 90]));
    await page.getByRole('tab', { name: /^Galerie/ }).click();
    await page.getByText('Noch keine Fotos für diesen Spot hinterlegt.').waitFor();
    await page.getByTestId('drop-zone').click();
    await page.locator('#dlg-files').setInputFiles(photo);
    await page.getByRole('button', { name: 'Öffnen' }).click();
    await page.getByText('1 Foto hinzugefügt.').waitFor();
    const img = page.locator('[data-testid=gallery-grid] img');
    await img.waitFor();
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(320);
    await page.getByRole('tab', { name: 'Galerie (1)' }).waitFor();
    await shot(page, 'gallery');
    const media = await program.call<{ file_path: string }[]>('GetMediaForSpot', (await spots())[0].id);
    expect(media).toHaveLength(1);
    expect(media[0].file_path).toMatch(/^media\//);
  });

  it('adds a source and looks up the parcel from the cadastre service', async () => {
    await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
    await page.getByRole('button', { name: 'Quelle hinzufügen' }).click();
    await page.getByLabel('Quellentyp').selectOption('Book');
    await page.getByLabel('Titel / Name der Quelle').fill('Heimatbuch Mülheim Band 4');
    await page.getByLabel('Erkenntnisse & Notizen').fill('Das Werk brannte 1989 teilweise ab.');
    await page.getByRole('button', { name: 'Quelle sichern' }).click();
    await page.getByTestId('source-row').getByText('Heimatbuch Mülheim Band 4').waitFor();
    const id = (await spots())[0].id;
    const sources = await program.call<{ source_type: string; source_date: string }[]>('GetSourcesForSpot', id);
    expect(sources).toHaveLength(1);
    expect(sources[0].source_type).toBe('Book');
    expect(sources[0].source_date).toMatch(/^\d{4}-\d{2}-\d{2}$/);

    await page.getByRole('button', { name: /Flurstück automatisch ermitteln/ }).click();
    await page.getByText('Flurstück 05113200400123').waitFor();
    await expect(page.getByLabel('Flurstück-ID (Kataster)').inputValue()).resolves.toBe('05113200400123');
    expect(fakes.requests.some((r) => r.startsWith('/geobasis/wms_nw_alkis?') && r.includes('REQUEST=GetFeatureInfo'))).toBe(true);
    await shot(page, 'research');
    await page.getByRole('button', { name: 'Kataster sichern' }).click();
    await page.getByTestId('cadastral-id').getByText('05113200400123').waitFor();
    expect((await spots())[0]).toMatchObject({ cadastral_id: '05113200400123' });
  });

  it('loads the historical layers from the fake WMS through the proxy', async () => {
    await page.getByRole('tab', { name: 'Historisch' }).click();
    const left = page.locator('[data-testid=hist-left] img.leaflet-tile-loaded');
    await left.first().waitFor();
    const src = await left.first().getAttribute('src');
    expect(src).toMatch(/^\/hist-proxy\/\?url=/);
    // the availability answer moves the start year 1980 to the nearest flown year
    await page.getByText('Bildflug 02.05.1979').waitFor();
    await expect.poll(() => fakes.requests.some((r) => /wms_nw_hist_dop\?.*layers=nw_hist_dop_1979/i.test(r))).toBe(true);
    await expect
      .poll(() => left.first().evaluate((el: HTMLImageElement) => el.naturalWidth))
      .toBe(256);
    await page.waitForTimeout(500);
    await shot(page, 'historical');

    // a layer whose service answers with an error document is reported by the probe
    await page.getByTestId('right-source').selectOption('nrw_topo');
    await page.getByText('Quelle "NRW Topographie" liefert keine Karten.').waitFor();
    await page.getByRole('button', { name: /Details/ }).last().click();
    await page.getByText('Kartendienst meldet einen Fehler (falscher Layer?)').waitFor();
    await shot(page, 'historical-probe');
  });
});
