// End-to-end: the tour list, the planner and the editor against the real program in browser
// mode; exports go through the page's save dialog and are checked against the published
// schemas. Skips when the program has not been built.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import type { BrowserContext, Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const SCHEMAS = resolve(__dirname, '../../tests/data/schemas');
const binary = programPath();

type Browser = { page: Page; context: BrowserContext; close(): Promise<void> };
type TourRecord = { id: number; title: string; planned_date?: string; description?: string; spots?: { id: number; codename: string }[] };

async function xmllint(schema: string, file: string): Promise<string> {
  try {
    await promisify(execFile)('xmllint', ['--noout', '--nonet', '--schema', join(SCHEMAS, schema), file]);
    return 'valid';
  } catch (err) {
    return String((err as { stderr?: string }).stderr ?? err);
  }
}

describe.skipIf(!binary)('tour planner', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  let outDir: string;
  const ids: Record<string, number> = {};
  let tourId = 0;

  const tour = () => program.call<TourRecord>('GetTourByID', tourId);
  const routeNames = () => page.getByTestId('route-card').locator('.code').allTextContents();
  const freeCard = (codename: string) => page.locator(`[data-testid=free-spots] [data-spot="${codename}"]`);
  const card = (title: string) => page.locator(`[data-testid=tour-list] [aria-label^="Route ${title},"]`);
  const shot = (name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    outDir = await mkdtemp(join(tmpdir(), 'quorvel-e2e-export-'));
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    // Three spots about 1.1 and 2.2 km apart on one meridian, and one to stay out of the tour.
    const spots: [string, string, number, number][] = [
      ['Alpha', 'Zeche & Kokerei <Nord>', 51.45, 7.0],
      ['Bravo', '', 51.46, 7.0],
      ['Charlie', 'Heilstätte', 51.48, 7.0],
      ['Delta', 'Bunker', 51.3, 6.8],
    ];
    for (const [codename, real, lat, lon] of spots) {
      ids[codename] = await program.call<number>('CreateSpot', {
        codename, real_name: real, latitude: lat, longitude: lon, category: 'Industrial', status: 'Researched',
        danger_level: 'Low', accessibility: 'Open', notes_markdown: '', history_chronicle: '',
      });
    }
    // One research waypoint, so the exports carry one.
    await program.call('CreateWaypoint', { id: 0, spot_id: ids.Alpha, wp_type: 'Parking', latitude: 51.449, longitude: 7.001, description: 'Tor "B" & Zaun' });
    await program.call('SetHomeLocation', 'Zuhause, Essen', 51.44, 7.0);
    browser = await launchBrowser();
    page = browser.page;
    page.on('dialog', (d) => d.accept());
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await page.getByText('Quorvel Zentrale').waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
    if (outDir) await rm(outDir, { recursive: true, force: true });
  });

  it('creates a tour in the editor', async () => {
    await page.getByRole('tab', { name: 'Touren' }).click();
    await page.getByText('Keine Touren geplant').waitFor();
    await page.getByText('Keine Tour ausgewählt').waitFor();
    await page.getByRole('button', { name: 'Neue Route anlegen' }).click();
    await page.getByRole('heading', { name: 'Neue Tour planen' }).waitFor();
    // a title of blanks is refused
    await page.getByLabel('Titel der Tour').fill('   ');
    await page.getByRole('button', { name: 'Tour speichern' }).click();
    await page.getByText('Bitte gib einen Titel für die Tour ein.').waitFor();

    await page.getByLabel('Titel der Tour').fill(' Ruhr  Tour 1 ');
    await page.getByLabel('Geplantes Datum').fill('2026-06-15');
    await page.getByLabel('Standard-Transportmittel').selectOption('bicycle');
    await page.getByLabel('Beschreibung / Notizen').fill('Helm und Lampe');
    await page.screenshot({ path: join(SHOTS, 'tour-editor-1440.png') });
    await page.getByRole('button', { name: 'Tour speichern' }).click();
    await page.getByTestId('tour-editor').waitFor({ state: 'detached' });

    const list = (await program.call<TourRecord[]>('GetAllTours')) ?? [];
    expect(list).toHaveLength(1);
    tourId = list[0].id;
    expect(list[0].title).toBe('Ruhr  Tour 1');
    expect(list[0].planned_date).toBe('2026-06-15T00:00:00Z');
    expect(list[0].description).toBe('{"general_description":"Helm und Lampe","global_transport_mode":"bicycle","legs":{}}');

    // the new tour is selected and shown
    await page.getByRole('heading', { name: 'Ruhr  Tour 1' }).waitFor();
    await page.getByText('Standard: 🚲 Fahrrad').waitFor();
    await page.getByText('Hier ist noch alles leer.').waitFor();
    await expect(page.getByRole('button', { name: 'GPX Export' }).isDisabled()).resolves.toBe(true);
    await expect(card('Ruhr  Tour 1').getAttribute('aria-label')).resolves.toBe('Route Ruhr  Tour 1, geplant für 15.06.2026, 0 Sektoren');
    await expect(card('Ruhr  Tour 1').textContent()).resolves.toContain('0 Waypoints');
  });

  it('builds the route by drag and drop and "+", and reorders it', async () => {
    const panel = page.getByTestId('route-panel');
    await freeCard('Alpha').dragTo(panel);
    await expect.poll(routeNames).toEqual(['Alpha']);
    await page.getByRole('button', { name: 'Zur Tour hinzufügen: Bravo' }).click();
    await expect.poll(routeNames).toEqual(['Alpha', 'Bravo']);
    await freeCard('Charlie').dragTo(panel);
    await expect.poll(routeNames).toEqual(['Alpha', 'Bravo', 'Charlie']);
    await expect.poll(async () => (await tour()).spots?.map((s) => s.codename)).toEqual(['Alpha', 'Bravo', 'Charlie']);
    await page.getByText('3 Haltestellen').waitFor();
    await expect.poll(() => card('Ruhr  Tour 1').textContent()).toContain('3 Waypoints');
    // members have left the free list
    await expect(freeCard('Alpha').count()).resolves.toBe(0);
    await freeCard('Delta').waitFor();

    // dropping a spot that is already in the tour, or a text that is no spot id, changes nothing
    for (const text of [String(ids.Bravo), 'Bravo', '99999']) {
      await panel.evaluate((el, t) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', t);
        el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, text);
    }
    await expect.poll(routeNames).toEqual(['Alpha', 'Bravo', 'Charlie']);

    // the third card onto the first: out of its place, in at the first
    const cards = page.getByTestId('route-card');
    await cards.nth(2).dragTo(cards.nth(0));
    await expect.poll(routeNames).toEqual(['Charlie', 'Alpha', 'Bravo']);
    await expect.poll(async () => (await tour()).spots?.map((s) => s.codename)).toEqual(['Charlie', 'Alpha', 'Bravo']);
    // and back by keyboard: Alt+↓ moves the focused stop one down
    await cards.nth(0).focus();
    await page.keyboard.press('Alt+ArrowDown');
    await expect.poll(async () => (await tour()).spots?.map((s) => s.codename)).toEqual(['Alpha', 'Charlie', 'Bravo']);
    await cards.nth(1).dragTo(cards.nth(0));
    await expect.poll(async () => (await tour()).spots?.map((s) => s.codename)).toEqual(['Charlie', 'Alpha', 'Bravo']);

    // the route on the map: one line, three numbered pins and the start point
    await expect.poll(() => page.getByTestId('tour-map').getAttribute('data-pins')).toBe('3');
    await expect(page.locator('[data-testid=tour-map] .route-start').count()).resolves.toBe(1);
    await expect.poll(() => page.locator('[data-testid=tour-map] path.leaflet-interactive').count()).toBe(2); // route and approach
  });

  it('shows the distances from the home location', async () => {
    const start = page.getByTestId('start-block');
    await start.getByText('Zuhause, Essen').waitFor();
    // home 51.44 → Charlie 51.48: 4.4 km; legs Charlie→Alpha 3.3 km, Alpha→Bravo 1.1 km
    await start.getByText('4.4 km').waitFor();
    await expect(page.getByTestId('leg').locator('.dist').allTextContents()).resolves.toEqual(['3.3 km', '1.1 km']);
    await expect(page.getByTestId('total').textContent()).resolves.toBe('8.9 km');
  });

  it('keeps a leg\'s mode and note across a reload', async () => {
    const leg = page.getByTestId('leg').first();
    await leg.getByLabel('Modus:').selectOption('walking');
    await leg.getByRole('button', { name: 'Notiz' }).click();
    await leg.getByLabel('Verbindungs-Info (z.B. Parkplatz-Koordinaten oder Bahn-Linie)').fill('Parken bei 51.1234, 7.5678');
    await page.getByTestId('route-panel').locator('.card-title').click(); // leave the field
    const key = `${ids.Charlie}-${ids.Alpha}`;
    await expect.poll(async () => JSON.parse((await tour()).description ?? '{}').legs).toEqual({
      [key]: { transport_mode: 'walking', notes: 'Parken bei 51.1234, 7.5678' },
    });
    await expect((await tour()).description).toBe(
      `{"general_description":"Helm und Lampe","global_transport_mode":"bicycle","legs":{"${key}":{"transport_mode":"walking","notes":"Parken bei 51.1234, 7.5678"}}}`,
    );
    await leg.getByRole('button', { name: 'Notiz *' }).waitFor();
    await shot('tour-planner-1440');

    await page.reload();
    await page.getByText('Quorvel Zentrale').waitFor();
    await page.getByRole('tab', { name: 'Touren' }).click();
    await card('Ruhr  Tour 1').focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Ruhr  Tour 1' }).waitFor();
    await expect.poll(routeNames).toEqual(['Charlie', 'Alpha', 'Bravo']);
    const again = page.getByTestId('leg').first();
    await expect(again.getByLabel('Modus:').inputValue()).resolves.toBe('walking');
    await expect(page.getByTestId('leg').nth(1).getByLabel('Modus:').inputValue()).resolves.toBe('default');
    await again.getByRole('button', { name: 'Notiz *' }).click();
    await expect(again.getByLabel('Verbindungs-Info (z.B. Parkplatz-Koordinaten oder Bahn-Linie)').inputValue()).resolves.toBe('Parken bei 51.1234, 7.5678');

    // back to "Standard" and a blank note: the leg's entry goes entirely
    await again.getByLabel('Modus:').selectOption('default');
    await again.getByLabel('Verbindungs-Info (z.B. Parkplatz-Koordinaten oder Bahn-Linie)').fill('   ');
    await page.getByTestId('route-panel').locator('.card-title').click();
    await expect.poll(async () => JSON.parse((await tour()).description ?? '{}').legs).toEqual({});
    // the editor keeps the legs it did not show
    await again.getByLabel('Modus:').selectOption('transit');
    await expect.poll(async () => JSON.parse((await tour()).description ?? '{}').legs).toEqual({ [key]: { transport_mode: 'transit' } });
    await page.getByRole('button', { name: 'Tour-Details bearbeiten' }).click();
    await expect(page.getByLabel('Geplantes Datum').inputValue()).resolves.toBe('2026-06-15');
    await expect(page.getByLabel('Standard-Transportmittel').inputValue()).resolves.toBe('bicycle');
    await page.getByLabel('Beschreibung / Notizen').fill('  Helm, Lampe, Handschuhe  ');
    await page.getByRole('button', { name: 'Tour speichern' }).click();
    await page.getByTestId('tour-editor').waitFor({ state: 'detached' });
    const doc = JSON.parse((await tour()).description ?? '{}');
    expect(doc).toEqual({ general_description: 'Helm, Lampe, Handschuhe', global_transport_mode: 'bicycle', legs: { [key]: { transport_mode: 'transit' } } });
    await page.getByText('Helm, Lampe, Handschuhe').waitFor();
  });

  it('takes the current position as the start and returns to the home location', async () => {
    await browser.context.grantPermissions(['geolocation'], { origin: program.origin });
    await browser.context.setGeolocation({ latitude: 51.5, longitude: 7.0, accuracy: 40 });
    const start = page.getByTestId('start-block');
    await start.getByRole('button', { name: 'Aktuellen Standort als Startpunkt verwenden' }).click();
    await page.getByText('Standort übernommen.').waitFor();
    await start.getByText('Aktueller Standort').waitFor();
    await start.getByText('2.2 km').waitFor(); // 51.5 → Charlie 51.48
    await start.getByRole('button', { name: 'Zurück zur hinterlegten Adresse' }).click();
    await start.getByText('Zuhause, Essen').waitFor();
  });

  it('exports GPX and KML through the save dialog, valid by the published schemas', async () => {
    const dialog = page.getByRole('dialog', { name: 'GPX Route speichern' });
    // cancelled: nothing is written, nothing is said
    await page.getByRole('button', { name: 'GPX Export' }).click();
    await dialog.waitFor();
    await expect(dialog.getByLabel('Dateipfad').inputValue()).resolves.toMatch(/\/ruhr_tour_1\.gpx$/);
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    await dialog.waitFor({ state: 'detached' });

    for (const [kind, title, schema] of [['GPX', 'GPX Route speichern', 'gpx11.xsd'], ['KML', 'Google Earth KML speichern', 'ogckml22.xsd']] as const) {
      const file = join(outDir, `route.${kind.toLowerCase()}`);
      await page.getByRole('button', { name: `${kind} Export` }).click();
      const box = page.getByRole('dialog', { name: title });
      await expect(box.getByLabel('Dateipfad').inputValue()).resolves.toMatch(new RegExp(`/ruhr_tour_1\\.${kind.toLowerCase()}$`));
      await box.getByLabel('Dateipfad').fill(file);
      await box.getByRole('button', { name: 'Speichern' }).click();
      await page.getByText(`${kind}-Route exportiert.`).waitFor();
      expect(existsSync(file)).toBe(true);
      expect(await xmllint(schema, file)).toBe('valid');
      const text = await readFile(file, 'utf8');
      // tour order, the research waypoint, escaped names
      expect(text.indexOf('Charlie')).toBeLessThan(text.indexOf('Alpha'));
      expect(text.indexOf('Alpha')).toBeLessThan(text.indexOf('Bravo'));
      expect(text).toContain('Parking');
      if (kind === 'KML') expect(text).toContain('<description>Helm, Lampe, Handschuhe</description>');
    }
  });

  it('looks usable at 1024 × 768', async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.waitForTimeout(400);
    await shot('tour-planner-1024');
    // nothing of the planner is cut off sideways
    const overflow = await page.getByTestId('tour-planner').evaluate((el) => el.scrollWidth - el.clientWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await expect(page.getByRole('button', { name: 'KML Export' }).isVisible()).resolves.toBe(true);
    await expect(page.getByTestId('leg').first().getByLabel('Modus:').isVisible()).resolves.toBe(true);
    await page.getByRole('button', { name: 'Tour-Details bearbeiten' }).click();
    await page.getByRole('heading', { name: 'Tour bearbeiten' }).waitFor();
    await shot('tour-editor-1024');
    await page.getByRole('button', { name: 'Abbrechen' }).click();
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  it('searches, selects by keyboard and deletes tours in the list', async () => {
    await program.call('CreateTour', { title: 'Sauerland', planned_date: '', description: 'Stollen am Hang' });
    await page.reload();
    await page.getByText('Quorvel Zentrale').waitFor();
    await page.getByRole('tab', { name: 'Touren' }).click();
    await card('Sauerland').waitFor();
    await expect(card('Sauerland').getAttribute('aria-label')).resolves.toBe('Route Sauerland, geplant für kein Datum, 0 Sektoren');
    await expect(card('Sauerland').textContent()).resolves.toContain('Kein Datum');
    await expect(card('Ruhr  Tour 1').textContent()).resolves.toContain('3 Waypoints');

    const search = page.getByPlaceholder('Nach Tour-Titel suchen...');
    await search.fill('stollen'); // the description counts too
    await expect.poll(() => page.getByTestId('tour-list').locator('.card').count()).toBe(1);
    await search.fill('RUHR');
    await expect.poll(() => page.getByTestId('tour-list').locator('.card').count()).toBe(1);
    await search.fill('');

    // arrow keys move between the cards, space selects
    await card('Sauerland').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press(' ');
    await page.getByRole('heading', { name: 'Ruhr  Tour 1' }).waitFor();

    await card('Ruhr  Tour 1').hover();
    await card('Ruhr  Tour 1').getByRole('button', { name: 'Tour löschen' }).click();
    await card('Ruhr  Tour 1').waitFor({ state: 'detached' });
    await page.getByText('Keine Tour ausgewählt').waitFor();
    expect(((await program.call<TourRecord[]>('GetAllTours')) ?? []).map((t) => t.title)).toEqual(['Sauerland']);
    // the spots stay
    expect(((await program.call<unknown[]>('GetAllSpots')) ?? []).length).toBe(4);
  });
});
