// End-to-end: bringing places in from files against the real program in browser mode —
// a KML dropped onto the window, a GPX picked through the list's menu, a broken file.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
if (!binary) console.warn('[e2e] build/quorvel does not exist: end-to-end tests skipped (build the program first).');

type Browser = { page: Page; close(): Promise<void> };
const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });

// "Zeche Altbestand" already stands at 51.4300, 6.8800; the file's "Förderturm" lies about
// 22 m north of it. The description carries markup that must arrive as text.
const KML = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><name>Ruhr</name>
  <Folder><name>Industrie</name>
    <Placemark><name>Förderturm</name><Point><coordinates>6.8800,51.4302,0</coordinates></Point></Placemark>
    <Placemark><name>Kokerei West</name><description><![CDATA[<b>Tor</b> offen <img src=x onerror="document.title='pwned'">]]></description>
      <Point><coordinates>6.9123,51.4711</coordinates></Point></Placemark>
    <Placemark><name>Halde &lt;Nord&gt;</name><Polygon><outerBoundaryIs><LinearRing><coordinates>
      7.0,51.5 7.002,51.5 7.002,51.502 7.0,51.502 7.0,51.5</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
  </Folder>
</Document></kml>`;

const GPX = `<?xml version="1.0"?>
<gpx version="1.1" creator="phone"><wpt lat="50.9400" lon="6.9600"><name>Bunker Deutz</name></wpt>
<wpt lat="50.9500" lon="6.9700"><name>Brauerei Mülheim</name></wpt></gpx>`;

describe.skipIf(!binary)('import', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  let files: string;

  const row = (codename: string) => page.locator(`[data-testid=spot-list] [aria-label^="Sektor ${codename},"]`);
  const previewRow = (name: string) => page.locator('[data-testid=import-row]', { hasText: name });
  const spots = () =>
    program.call<{ id: number; codename: string; category: string; status: string; notes_markdown: string }[] | null>('GetAllSpots').then((l) => l ?? []);

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    files = join(folders.dataDir, 'dateien');
    await mkdir(files, { recursive: true });
    program = await startProgram(folders, fakes.base);
    await program.call('CreateSpot', {
      codename: 'Zeche Altbestand', latitude: 51.43, longitude: 6.88, category: 'Industrial', status: 'Visited',
      danger_level: 'Low', accessibility: 'Open',
    });
    browser = await launchBrowser();
    page = browser.page;
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await row('Zeche Altbestand').waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
  });

  it('takes a KML dropped onto the window: preview with the duplicate unselected, import, list and map', async () => {
    const dt = await page.evaluateHandle((text) => {
      const d = new DataTransfer();
      d.items.add(new File([text], 'ruhr.kml', { type: 'application/vnd.google-earth.kml+xml' }));
      return d;
    }, KML);
    await page.dispatchEvent('main', 'dragenter', { dataTransfer: dt });
    await page.dispatchEvent('main', 'dragover', { dataTransfer: dt });
    await page.dispatchEvent('main', 'drop', { dataTransfer: dt });

    const preview = page.getByTestId('import-preview');
    await preview.waitFor();
    await expect(page.locator('[data-testid=import-row]').count()).resolves.toBe(3);
    await expect(preview.textContent()).resolves.toContain('ruhr.kml');
    await expect(preview.textContent()).resolves.toContain('1 mögliche Doppelte');
    const dup = previewRow('Förderturm');
    await expect(dup.textContent()).resolves.toContain('Zeche Altbestand');
    await expect(dup.textContent()).resolves.toMatch(/\b2\d m\b/);
    await expect(dup.getByRole('checkbox').isChecked()).resolves.toBe(false);
    await expect(previewRow('Kokerei West').getByRole('checkbox').isChecked()).resolves.toBe(true);
    await expect(previewRow('Halde <Nord>').getByRole('checkbox').isChecked()).resolves.toBe(true);
    await expect(page.getByTestId('import-chosen').textContent()).resolves.toContain('2 Orte ausgewählt');
    await preview.getByLabel('Status', { exact: true }).selectOption('Researched');
    await shot(page, 'import-preview');

    await page.getByRole('button', { name: '2 Orte importieren' }).click();
    await page.getByText('2 Orte importiert.').waitFor();
    await preview.waitFor({ state: 'detached' });
    await shot(page, 'import-done');
    await row('Kokerei West').waitFor();
    await row('Halde <Nord>').waitFor();
    await expect(page.getByTestId('sidebar-count').textContent()).resolves.toContain('3 Sektoren gesichert');

    const all = await spots();
    expect(all.map((s) => s.codename).sort()).toEqual(['Halde <Nord>', 'Kokerei West', 'Zeche Altbestand']);
    const kokerei = all.find((s) => s.codename === 'Kokerei West')!;
    expect([kokerei.category, kokerei.status]).toEqual(['Industrial', 'Researched']);
    expect(kokerei.notes_markdown).toContain('Importiert aus „ruhr.kml“');
    expect(await page.title()).not.toBe('pwned');

    // Selected in the list, the spot's pin stands at the centre of the detail view's map.
    await row('Kokerei West').click();
    const map = page.getByTestId('main-map');
    await map.waitFor();
    await page.waitForTimeout(1600); // the map flies to the spot in 1.2 s
    const box = (await map.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 18);
    await expect.poll(() => map.evaluate((el) => el.style.cursor)).toBe('pointer');
    await shot(page, 'import-on-map');
  });

  it('imports a GPX picked through the list menu, and names a broken file', async () => {
    await writeFile(join(files, 'koeln.gpx'), GPX);
    await page.getByRole('button', { name: 'Weitere Aktionen' }).click();
    await shot(page, 'import-menu');
    await page.getByRole('menuitem', { name: /Importieren/ }).click();
    await page.locator('#dlg-files').setInputFiles(join(files, 'koeln.gpx'));
    await page.getByRole('button', { name: 'Öffnen' }).click();
    const preview = page.getByTestId('import-preview');
    await preview.waitFor();
    await expect(page.getByTestId('import-chosen').textContent()).resolves.toContain('2 Orte ausgewählt');
    // Select all, then take one back.
    await page.getByLabel('Alle auswählen').click();
    await expect(page.getByTestId('import-chosen').textContent()).resolves.toContain('0 Orte ausgewählt');
    await page.getByLabel('Alle auswählen').click();
    await previewRow('Brauerei Mülheim').getByRole('checkbox').click();
    await preview.getByLabel('Kategorie', { exact: true }).selectOption('Military');
    await page.getByRole('button', { name: '1 Ort importieren' }).click();
    await page.getByText('1 Ort importiert.').waitFor();
    await row('Bunker Deutz').waitFor();
    const bunker = (await spots()).find((s) => s.codename === 'Bunker Deutz')!;
    expect(bunker.category).toBe('Military');
    expect((await spots()).some((s) => s.codename === 'Brauerei Mülheim')).toBe(false);

    await writeFile(join(files, 'kaputt.gpx'), '<gpx><wpt lat="91" lon="7"><name>Nirgendwo</name></wpt></gpx>');
    await page.getByRole('button', { name: 'Weitere Aktionen' }).click();
    await page.getByRole('menuitem', { name: /Importieren/ }).click();
    await page.locator('#dlg-files').setInputFiles(join(files, 'kaputt.gpx'));
    await page.getByRole('button', { name: 'Öffnen' }).click();
    await page.getByText('Datei kann nicht importiert werden.').waitFor();
    await page.getByRole('button', { name: /^Details/ }).last().click();
    await page.getByText('„kaputt.gpx“ kann nicht importiert werden', { exact: false }).waitFor();
    await expect(page.getByTestId('import-preview').count()).resolves.toBe(0);
    await shot(page, 'import-error');
    expect(await spots()).toHaveLength(4);
  });
});
