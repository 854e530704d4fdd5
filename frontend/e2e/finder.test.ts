// End-to-end: the place finder against the real program in browser mode with a fake
// Overpass: live search, the same search from the local store without a request, and a
// candidate adopted as a spot with its note. Skips when the program is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
type Browser = { page: Page; close(): Promise<void> };

describe.skipIf(!binary)('place finder', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  const overpassRequests = () => fakes.requests.filter((r) => r.startsWith('/overpass')).length;
  const cards = () => page.getByTestId('finder-result');

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser();
    page = browser.page;
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await page.getByText('Quorvel Zentrale').waitFor();
    await page.getByRole('tab', { name: 'Finden' }).click();
    await page.getByRole('heading', { name: 'Orte finden' }).waitFor();
    // the categories come from the backend after the view is drawn
    await page.getByTestId('finder-category').first().waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
  });

  it('searches online, shows ranked cards with reasons and keeps them', async () => {
    await expect(page.getByTestId('finder-category').count()).resolves.toBe(6);
    const checked = page.getByTestId('finder-category').filter({ has: page.locator('input:checked') });
    await expect(checked.allTextContents()).resolves.toEqual([
      expect.stringContaining('Verlassene Gebäude'),
      expect.stringContaining('Industrie & Gewerbe'),
    ]);
    await page.getByText('Wähle links aus, wonach du suchen möchtest.').waitFor();
    await page.getByRole('button', { name: '10 km' }).click();

    await page.getByRole('button', { name: /Orte suchen/ }).click();
    await page.getByText('3 Orte gefunden.').waitFor();
    expect(overpassRequests()).toBe(1);
    await expect(cards().count()).resolves.toBe(3);
    // Highest score first: 13, 11, 8.
    await expect(page.getByTestId('finder-score').allTextContents()).resolves.toEqual(['13', '11', '8']);
    await expect(page.getByTestId('finder-reason').allTextContents()).resolves.toEqual([
      'als verlassen markiert', 'als Ruine erfasst', 'außer Betrieb genommene Bahnanlage',
    ]);
    // Markup in a tag is text.
    await cards().nth(1).getByText('Alte Zeche <b>Nord</b>', { exact: true }).waitFor();
    await expect(page.locator('[data-testid="finder-result"] b').count()).resolves.toBe(0);
    await expect(page.getByTestId('finder-score').first().getAttribute('title')).resolves.toContain('Aussagekraft 13 von 40');
    await page.getByTestId('finder-stats').getByText('3 Orte lokal gespeichert', { exact: false }).waitFor();
  });

  it('answers the same search from the local store without a request', async () => {
    await page.getByRole('button', { name: /Orte suchen/ }).click();
    await page.getByText('2 Orte aus dem lokalen Speicher.').waitFor();
    expect(overpassRequests()).toBe(1);
    // The railway candidate is filtered strictly by its stored category.
    await expect(cards().count()).resolves.toBe(2);
    await cards().first().getByText('· lokal,', { exact: false }).waitFor();

    await page.getByRole('button', { name: 'Neu abrufen' }).click();
    await page.getByText('3 Orte gefunden.').first().waitFor();
    await expect.poll(overpassRequests).toBe(2);
  });

  it('adopts a candidate as a spot with its note', async () => {
    const card = cards().filter({ hasText: 'Alte Zeche' });
    await card.getByRole('button', { name: 'OSM-Merkmale' }).or(card.getByText('OSM-Merkmale')).first().click();
    await card.getByText('wikipedia=de:Zeche Zollverein').waitFor();
    await card.getByRole('button', { name: 'Als Spot übernehmen' }).click();
    await page.getByText('"Alte Zeche <b>Nord</b>" als Spot angelegt.').waitFor();
    await expect(card.getByRole('button', { name: 'Als Spot übernehmen' }).isDisabled()).resolves.toBe(true);
    await expect(card.getByRole('button', { name: 'Als Spot übernehmen' }).getAttribute('title')).resolves.toBe('Bereits in deinen Spots');
    await page.getByRole('heading', { name: 'Orte finden' }).waitFor();
    await page.screenshot({ path: join(SHOTS, 'finder.png') });

    const spots = await program.call<{ codename: string; category: string; notes_markdown: string }[]>('GetAllSpots');
    expect(spots).toHaveLength(1);
    expect(spots[0]).toMatchObject({ codename: 'Alte Zeche <b>Nord</b>', category: 'Residential' });
    expect(spots[0].notes_markdown).toContain('**Aussagekraft:** 11 von 40 Punkten');

    await page.getByRole('tab', { name: 'Spots' }).click();
    await page.getByRole('heading', { name: 'Alte Zeche <b>Nord</b>' }).waitFor();
    await page.getByRole('heading', { name: 'Aus OpenStreetMap übernommen' }).waitFor();
    await expect(page.getByRole('link', { name: 'Zeche Zollverein' }).getAttribute('href')).resolves.toBe('https://de.wikipedia.org/wiki/Zeche_Zollverein');
  });
});
