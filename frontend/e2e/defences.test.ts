// End-to-end: the page's own defences against hostile data, run against the real program
// with a hostile stand-in for the map services (it answers with script wherever it can).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, type Server } from 'node:http';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';
// @ts-expect-error plain JavaScript helpers
import { encodePng, fakeTile } from '../tests/support/png.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();

const SCRIPT_HTML = '<!doctype html><title>x</title><script>window.__ran = true; document.title = "RAN";</script><img src="data:," onerror="window.__ran = true">';
const SCRIPT_SVG = '<svg xmlns="http://www.w3.org/2000/svg"><script>window.__ran = true</script></svg>';

interface Hostile {
  base: string;
  requests: string[];
  close(): Promise<void>;
}

/** Map services that answer with pictures where the page asks for them and with script wherever they can. */
async function startHostile(): Promise<Hostile> {
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const url = req.url ?? '/';
    requests.push(url);
    const upper = url.toUpperCase();
    const send = (type: string, body: string | Buffer) => {
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    };
    if (upper.includes('GETFEATUREINFO') || url.includes('/html') || /\.html(\?|$)/.test(url)) send('text/html', SCRIPT_HTML);
    else if (url.includes('/upper')) send('TEXT/HTML', SCRIPT_HTML);
    else if (url.includes('/svg')) send('Image/SVG+XML', SCRIPT_SVG);
    else if (url.startsWith('/basemap/3/')) send('image/png', SCRIPT_HTML); // a tile that is a document
    else if (url.startsWith('/pixel.png')) send('image/png', encodePng(1, 1, () => [255, 0, 0]));
    else send('image/png', fakeTile(url, [70, 62, 46], [120, 108, 84]));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

describe.skipIf(!binary)('page defences', () => {
  let hostile: Hostile;
  let folders: Folders;
  let program: Program;
  let browser: { context: BrowserContext; page: Page; close(): Promise<void> };
  let page: Page;
  const consoleCsp: string[] = [];

  const shot = (name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const violations = () => page.evaluate(() => (window as any).__csp as string[]);
  const ran = (p: Page) => p.evaluate(() => (window as any).__ran === true || document.title === 'RAN').catch(() => false);
  const row = (codename: string) => page.locator(`[data-testid=spot-list] [aria-label^="Sektor ${codename},"]`);
  const spotByName = async (codename: string) =>
    ((await program.call<{ id: number; codename: string; notes_markdown: string }[] | null>('GetAllSpots')) ?? []).find(
      (s) => s.codename === codename,
    );

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    hostile = await startHostile();
    folders = await makeFolders();
    program = await startProgram(folders, hostile.base);
    browser = await launchBrowser();
    page = browser.page;
    // Every policy violation of every document, as the page itself would see it.
    await browser.context.addInitScript(() => {
      (window as any).__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => (window as any).__csp.push(`${e.effectiveDirective} ${e.blockedURI}`));
    });
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) consoleCsp.push(m.text());
    });
    page.on('dialog', (d) => d.accept());
    page.on('pageerror', (e) => console.error('[page]', e.message));
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await hostile?.close();
    await folders?.cleanup();
  });

  it('serves the page under a strict policy and uses it without a single violation', async () => {
    const photoFile = join(folders.dataDir, '..', `quorvel-e2e-csp-${process.pid}.png`);
    await writeFile(photoFile, encodePng(64, 48, (x: number, y: number) => [90 + x, 60 + y, 40]));
    const id = await program.call<number>('CreateSpot', {
      codename: 'Walzwerk-Ost', latitude: 51.45, longitude: 6.9, category: 'Industrial', status: 'Researched',
      danger_level: 'Medium', accessibility: 'Unknown', notes_markdown: '', history_chronicle: '',
    });
    const media = await program.call<{ file_path: string }>('AddMediaFromLocalPath', id, photoFile, 'Image');
    const notes = {
      general_notes: '# Zustand\n**Dach** offen, siehe [Archiv](https://example.org/akte)',
      hazards: ['Einsturzgefahr'], precautions: ['Helm'],
      entries: [{ id: 1, date: '2026-05-01', text: 'Begehung _ruhig_', images: [media.file_path] }],
      contacts: [{ id: 2, name: 'Herr Müller', role: 'Eigentümer', phone: '+49 123', email: 'm@example.org', notes: '' }],
    };
    const history = { general_history: 'Gegründet 1898.', events: [{ id: 3, year: '1898', title: 'Gründung', description: 'erste Halle', images: [media.file_path] }] };
    await program.call('UpdateSpot', {
      ...(await spotByName('Walzwerk-Ost')), notes_markdown: JSON.stringify(notes), history_chronicle: JSON.stringify(history),
    });
    await program.call('CreateSource', { id: 0, spot_id: id, source_type: 'Link', source_title: 'Stadtarchiv', source_date: '2026', findings_summary: 'Akte', url: 'https://example.org/akte' });

    const res = await page.goto(program.url);
    const policy = res!.headers()['content-security-policy'] ?? '';
    expect(policy).toContain("script-src 'self'");
    expect(policy).toContain("object-src 'none'");
    expect(policy).toContain("frame-ancestors 'none'");
    expect(policy).not.toContain('unsafe-inline');
    expect(policy).not.toContain('unsafe-eval');
    await page.getByText('Quorvel Zentrale').waitFor();

    // every view and tab once
    await row('Walzwerk-Ost').click();
    await page.getByText('Herr Müller').waitFor();
    await page.getByRole('button', { name: 'Foto vergrößern' }).first().click();
    await page.locator('img[alt=Foto]').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('tab', { name: 'Historie & Chronik' }).click();
    await page.getByText('Gründung').waitFor();
    await page.getByRole('tab', { name: /^Galerie/ }).click();
    await expect.poll(() => page.locator('[data-testid=gallery-grid] img').evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(64);
    await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
    await page.getByTestId('source-row').getByText('Stadtarchiv').waitFor();
    await page.getByRole('button', { name: 'Bearbeiten', exact: true }).first().click();
    await page.getByRole('button', { name: 'Vorschau' }).first().click();
    await page.getByRole('button', { name: 'Abbrechen' }).click();
    await page.getByRole('tab', { name: 'Historisch' }).click();
    await page.locator('[data-testid=hist-left] img.leaflet-tile-loaded').first().waitFor();
    await page.getByRole('button', { name: 'Einstellungen' }).click();
    await page.getByText('Quorvel Einstellungen').waitFor();
    await page.keyboard.press('Escape');
    await page.waitForTimeout(500);
    await shot('csp-historical');

    expect(await violations()).toEqual([]);
    expect(consoleCsp).toEqual([]);
  });

  it('runs no script that reaches the page through a note, not even past the renderer', async () => {
    const hostileNote = [
      '<script>document.title = "RAN"</script><img src=x onerror="document.title = \'RAN\'">',
      '[klick](javascript:document.title=1) [Befliegungsdaten NRW](/hist-proxy/?url=x) [fern](//127.0.0.1:1/x)',
    ].join('\n');
    await program.call('CreateSpot', {
      codename: 'Notiz-Falle', latitude: 51.44, longitude: 6.89, category: 'Industrial', status: 'Unexplored',
      danger_level: 'Low', accessibility: 'Unknown', notes_markdown: hostileNote, history_chronicle: '',
    });
    await page.reload();
    await row('Notiz-Falle').click();
    const md = page.locator('.md').first();
    await md.getByText('<script>document.title = "RAN"</script>', { exact: false }).waitFor();
    await expect(md.locator('a').count()).resolves.toBe(0);
    await expect(md.getByText('Befliegungsdaten NRW').count()).resolves.toBe(1);

    // Were the escaping ever to slip, the policy still stops inline script and handlers.
    await md.evaluate((el) => {
      el.insertAdjacentHTML('beforeend', '<img src="data:," onerror="window.__ran = true"><a id="slip" href="javascript:window.__ran=true">x</a>');
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.append(s);
    });
    await page.locator('#slip').click();
    await page.waitForTimeout(300);
    expect(await ran(page)).toBe(false);
    const seen = await violations();
    expect(seen.some((v) => v.startsWith('script-src-attr'))).toBe(true);
    expect(seen.some((v) => v.startsWith('script-src-elem'))).toBe(true);
    await shot('csp-hostile-note');
  });

  it('loads no picture from outside and opens only outside addresses outside the app', async () => {
    const before = hostile.requests.length;
    await program.call('CreateSpot', {
      codename: 'Pixel-Spur', latitude: 51.43, longitude: 6.88, category: 'Industrial', status: 'Unexplored',
      danger_level: 'Low', accessibility: 'Unknown', history_chronicle: '',
      notes_markdown: JSON.stringify({
        general_notes: '[Archiv](https://example.org/akte)',
        entries: [{ id: 1, date: '2026-01-01', text: 'x', images: [`${hostile.base}/pixel.png?spur=1`, '//tracker.example/p.png', 'media/../settings.json'] }],
      }),
    });
    await page.reload();
    await row('Pixel-Spur').click();
    const refused = page.getByTestId('thumb-refused');
    await expect.poll(() => refused.count()).toBe(3);
    await expect(refused.first().textContent()).resolves.toContain('/pixel.png?spur=1');
    await page.waitForTimeout(300);
    expect(hostile.requests.slice(before).filter((r) => r.startsWith('/pixel.png'))).toEqual([]);
    await shot('thumbs-refused');

    // a web address opens as a new, unrelated browsing context
    await browser.context.route('https://example.org/**', (r) => r.fulfill({ contentType: 'text/plain', body: 'aussen' }));
    const link = page.locator('.md a', { hasText: 'Archiv' });
    await expect(link.getAttribute('rel')).resolves.toBe('noopener noreferrer');
    const [popup] = await Promise.all([browser.context.waitForEvent('page'), link.click()]);
    await popup.waitForLoadState();
    expect(popup.url()).toBe('https://example.org/akte');
    expect(await popup.evaluate(() => window.opener)).toBeNull();
    await popup.close();

    // a source address into the app is refused with a notice
    const spot = await spotByName('Pixel-Spur');
    await program.call('CreateSource', { id: 0, spot_id: spot!.id, source_type: 'Link', source_title: 'Umweg', source_date: '2026', findings_summary: 'x', url: `/\\${new URL(program.origin).host}/hist-proxy/` });
    await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
    const pages = browser.context.pages().length;
    await page.getByTestId('source-row').filter({ hasText: 'Umweg' }).getByRole('button', { name: 'Link öffnen' }).click();
    await page.getByText('Link wurde nicht geöffnet.').waitFor();
    expect(browser.context.pages().length).toBe(pages);
    await page.getByRole('tab', { name: 'Zustand & Notizen' }).click();
  });

  it('reaches no route by navigation that runs script', async () => {
    await mkdir(join(folders.dataDir, 'media'), { recursive: true });
    await writeFile(join(folders.dataDir, 'media', 'falle.html'), SCRIPT_HTML);
    await writeFile(join(folders.dataDir, 'media', 'falle.svg'), SCRIPT_SVG);
    const proxied = (path: string) => `/hist-proxy/?url=${encodeURIComponent(hostile.base + path)}`;
    const routes = [
      proxied('/geobasis/wms_nw_hist_dop?SERVICE=WMS&REQUEST=GetFeatureInfo&LAYERS=nw_hist_dop_info'),
      proxied('/geobasis/wms_nw_dop?SERVICE=WMS&REQUEST=GetMap&x=REQUEST=GETFEATUREINFO'),
      proxied('/geobasis/upper?SERVICE=WMS&REQUEST=GetMap'),
      proxied('/geobasis/svg?SERVICE=WMS&REQUEST=GetMap'),
      '/tiles/0/0/evil.html',
      '/tiles/0/0/evil.html', // the second time from the cache
      '/tiles/poc.html',
      '/tiles/3/3/3.png',
      '/tiles/3/3/3.png',
      '/media/falle.html',
      '/media/falle.svg',
      '/kein-weg?<script>window.__ran=true</script>',
      '/assets/%3Cscript%3E.html',
    ];
    const runsScript = async (url: string) => {
      const p = await browser.context.newPage();
      await p.goto(url).catch(() => {}); // an attachment ends the navigation
      await p.waitForTimeout(150);
      const result = await ran(p);
      await p.close();
      return result;
    };
    // the probe itself: the hostile service's own page does run its script
    expect(await runsScript(`${hostile.base}/falle.html`)).toBe(true);
    const ranOn: string[] = [];
    for (const path of routes) if (await runsScript(program.origin + path)) ranOn.push(path);
    expect(ranOn).toEqual([]);
  });

  it('returns from the error screen to a working spot list', async () => {
    // an answer no view can draw: two sources with the same id
    const twin = { id: 7, spot_id: 0, source_type: 'Link', source_title: 'Doppelt', source_date: '', findings_summary: 'x', url: '' };
    await page.route('**/bridge/call', async (route) => {
      if (route.request().postDataJSON()?.method !== 'GetSourcesForSpot') return route.fallback();
      return route.fulfill({ json: { result: [twin, twin] } });
    });
    try {
      await page.reload();
      await row('Walzwerk-Ost').click();
      await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
      await page.getByText('Ein Fehler ist aufgetreten').waitFor();
      await page.getByRole('button', { name: 'Erneut versuchen' }).click();
      await page.getByText('Quorvel Zentrale').waitFor();
      await expect(page.getByText('Ein Fehler ist aufgetreten').count()).resolves.toBe(0);
    } finally {
      await page.unroute('**/bridge/call');
    }
    await row('Walzwerk-Ost').click();
    await page.getByRole('tab', { name: 'Recherche & OSINT' }).click();
    await page.getByTestId('source-row').getByText('Stadtarchiv').waitFor();
    await page.getByRole('tab', { name: 'Zustand & Notizen' }).click();
  });

  it('opens, edits and deletes a spot whose notes and history are malformed', async () => {
    await program.call('CreateSpot', {
      codename: 'Kaputte-Akte', latitude: 51.42, longitude: 6.87, category: 'Industrial', status: 'Unexplored',
      danger_level: 'Low', accessibility: 'Unknown',
      notes_markdown: '{"general_notes":"Altbestand","entries":[{"date":"2026-02-01","text":"ohne id"},{"date":"2026-01-01","text":42},"kaputt"],"contacts":[{"name":"Frau Kaya"},{"name":"Herr Ost"}]}',
      history_chronicle: '{"events":[{"year":1898,"title":"Gründung"},{"year":"1950er","title":{"x":1},"images":"media/x.jpg"}]}',
    });
    await page.reload();
    await row('Kaputte-Akte').click();
    await page.getByText('ohne id').waitFor();
    await page.getByText('42', { exact: true }).waitFor();
    await page.getByText('Frau Kaya').waitFor();
    await expect(page.getByText('Ein Fehler ist aufgetreten').count()).resolves.toBe(0);
    await page.getByRole('tab', { name: 'Historie & Chronik' }).click();
    await page.getByText('Gründung').waitFor();
    await shot('malformed-history');
    await page.getByRole('tab', { name: 'Zustand & Notizen' }).click();

    // edit: a hazard stores the whole document, now with ids of its own
    await page.getByPlaceholder('z.B. Einsturzgefahr...').fill('Schacht offen');
    await page.getByRole('button', { name: 'Hinzufügen' }).first().click();
    await expect.poll(async () => (await spotByName('Kaputte-Akte'))?.notes_markdown ?? '').toContain('Schacht offen');
    let stored = JSON.parse((await spotByName('Kaputte-Akte'))!.notes_markdown);
    expect(stored.entries.map((e: { id: number; text: string }) => [e.id, e.text])).toEqual([[1, 'ohne id'], [2, '42']]);
    expect(stored.contacts.map((c: { id: number }) => c.id)).toEqual([1, 2]);

    // remove one entry and one contact: only those go
    await page.getByRole('button', { name: 'Eintrag entfernen' }).first().click();
    await page.getByRole('button', { name: 'Kontakt entfernen' }).last().click();
    await expect.poll(async () => JSON.parse((await spotByName('Kaputte-Akte'))!.notes_markdown).contacts.length).toBe(1);
    stored = JSON.parse((await spotByName('Kaputte-Akte'))!.notes_markdown);
    expect(stored.entries.map((e: { text: string }) => e.text)).toEqual(['42']);
    expect(stored.contacts.map((c: { name: string }) => c.name)).toEqual(['Frau Kaya']);
    await shot('malformed-notes');

    await page.getByRole('button', { name: 'Spot löschen' }).click();
    await page.getByText('Quorvel Zentrale').waitFor();
    await expect.poll(() => spotByName('Kaputte-Akte')).toBeUndefined();
  });
});
