// End-to-end: plug-ins dropped into the data folder before start. The add-ons tab lists,
// switches and reloads them; a plug-in's sidebar tab opens its sandboxed workspace, which
// lists spots through quorvel.request and cannot reach the bridge, the page or another
// plug-in's rights. Skips when the program is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { FrameLocator, Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
type Browser = { page: Page; close(): Promise<void> };

// The workspace: lists spots, then tries what it must not be able to do and reports each
// outcome as a line the test reads.
const WORKSPACE_HTML = `
<style>h1 { color: rgb(16, 185, 129); } li { padding: 2px 0; }</style>
<h1>Spotliste</h1>
<p id="status" style="font-style: italic">lädt</p>
<ul id="spots"></ul>
<ul id="probes"></ul>
<script>
  function probe(key, text) {
    var li = document.createElement('li');
    li.setAttribute('data-probe', key);
    li.textContent = key + ': ' + text;
    document.getElementById('probes').appendChild(li);
  }
  log('Arbeitsbereich bereit');
  quorvel.request('spots.list', {}, function (r) {
    if (r.error) { document.getElementById('status').textContent = 'Fehler: ' + r.error; return; }
    (r.data || []).forEach(function (s) {
      var li = document.createElement('li');
      li.className = 'spot';
      li.textContent = s.codename;
      document.getElementById('spots').appendChild(li);
    });
    document.getElementById('status').textContent = 'fertig';
  });
  quorvel.request('spots.create', { codename: 'Eigenmächtig' }, function (r) {
    probe('write', r.error ? 'error ' + r.error : 'ok');
  });
  fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ method: 'GetAllSpots', args: [] }) })
    .then(function (res) { probe('fetch', 'status ' + res.status); }, function () { probe('fetch', 'failed'); });
  try { probe('parent', 'read ' + parent.document.title); } catch (e) { probe('parent', 'blocked'); }
  try { probe('storage', 'read ' + localStorage.length); } catch (e) { probe('storage', 'blocked'); }
  try { probe('cookie', document.cookie === '' ? 'none' : 'read'); } catch (e) { probe('cookie', 'blocked'); }
  window.addEventListener('message', function (ev) {
    if (ev.data && ev.data.id === 999) probe('forged', ev.data.error ? 'refused ' + ev.data.error : 'accepted');
  });
  parent.postMessage({ type: 'quorvel:request', id: 999, method: 'spots.create',
    params: { codename: 'Gefälscht' }, pluginName: 'schreiber.js' }, '*');
</script>`;

const WORKSPACE_PLUGIN = `// Shows the catalogue in a workspace of its own.
registerUI("sidebar_tabs", { id: "spotliste", label: "Spotliste", icon: "Compass" });
registerUI("main_workspace", { id: "spotliste", label: "Spotliste", html: ${JSON.stringify(WORKSPACE_HTML)} });
`;

describe.skipIf(!binary)('add-ons and plug-in workspaces', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  const consoleLines: string[] = [];
  const dialogs: string[] = [];

  const shot = (name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const row = (name: string) => page.locator(`[data-testid=addon-row][data-plugin="${name}"]`);
  const workspace = (): FrameLocator => page.frameLocator('iframe[data-plugin="karten_liste.js"]');
  // After a pause the pooled connection may meet the server's keep-alive close and come
  // back empty; one more try on a fresh connection settles it.
  async function callAgain(method: string, ...args: unknown[]) {
    try {
      return await program.call(method, ...args);
    } catch (err) {
      if (!(err instanceof SyntaxError)) throw err;
      return program.call(method, ...args);
    }
  }
  async function openAddons() {
    await page.getByRole('button', { name: 'Einstellungen' }).click();
    await page.getByRole('menuitem', { name: 'Add-ons' }).click();
    await page.getByTestId('addons-tab').waitFor();
  }

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    fakes = await startFakes();
    folders = await makeFolders();
    const plugins = join(folders.dataDir, 'plugins');
    await mkdir(plugins, { recursive: true });
    await writeFile(join(plugins, 'karten_liste.js'), WORKSPACE_PLUGIN);
    await writeFile(join(plugins, 'schreiber.js'), 'log("Schreiber bereit");\n');
    await writeFile(join(plugins, 'schreiber.json'), JSON.stringify({ name: 'Schreiber', version: '1.0.0', permissions: ['READ_ONLY', 'READ_WRITE'] }));
    await writeFile(join(plugins, 'osint_search.js'), 'log("Ortssuche bereit");\n');
    await writeFile(join(plugins, 'osint_search.json'), JSON.stringify({ name: 'Ortssuche', permissions: ['READ_WRITE'] }));
    await writeFile(join(plugins, 'ruhend.js'), 'log("Ruhend");\n');
    await writeFile(join(folders.dataDir, 'plugins_config.json'), JSON.stringify({
      enabled_states: { 'karten_liste.js': true, 'schreiber.js': true, 'osint_search.js': true, 'ruhend.js': false },
    }));
    program = await startProgram(folders, fakes.base);
    for (const codename of ['Zeche-Nord', 'Walzwerk-Süd']) {
      await program.call('CreateSpot', {
        codename, latitude: 51.45, longitude: 6.9, category: 'Industrial', status: 'Researched',
        danger_level: 'Medium', accessibility: 'Unknown', notes_markdown: '', history_chronicle: '',
      });
    }
    browser = await launchBrowser({ width: 1440, height: 900 });
    page = browser.page;
    page.on('console', (m) => consoleLines.push(m.text()));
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

  it('lists the plug-ins with their rights, switches one on and picks up a new file on reload', async () => {
    await openAddons();
    await expect.poll(() => page.getByTestId('addon-row').count()).toBe(4);
    const states = async (name: string) => [
      await row(name).getByTestId('addon-state').textContent(), await row(name).getByTestId('addon-mark').textContent(),
    ];
    await expect(states('karten_liste.js')).resolves.toEqual(['🔓 Lese-Zugriff (Strict)', 'AKTIV']);
    await expect(states('schreiber.js')).resolves.toEqual(['⚡ Lese- & Schreibrechte', 'AKTIV']);
    await expect(states('ruhend.js')).resolves.toEqual(['💤 Inaktiv', 'INAKTIV']);
    await expect(row('osint_search.js').getByRole('button', { name: /Plugin-Daten löschen/ }).count()).resolves.toBe(1);
    await expect(page.getByText('Quorvel lädt Skripte isoliert').count()).resolves.toBe(1);
    await expect(page.getByRole('button', { name: 'Ordner öffnen' }).getAttribute('title')).resolves.toBe('Plugin-Ordner im Dateimanager öffnen');
    await shot('addons-tab');

    await row('ruhend.js').getByTestId('addon-switch').click();
    await expect.poll(() => row('ruhend.js').getByTestId('addon-mark').textContent()).toBe('AKTIV');
    await expect(program.call('IsPluginEnabled', 'ruhend.js')).resolves.toBe(true);
    await row('ruhend.js').getByTestId('addon-switch').click();
    await expect.poll(() => row('ruhend.js').getByTestId('addon-mark').textContent()).toBe('INAKTIV');
    await expect(program.call('IsPluginEnabled', 'ruhend.js')).resolves.toBe(false);

    await writeFile(join(folders.dataDir, 'plugins', 'nachzuegler.js'), 'log("spät");\n');
    await page.getByRole('button', { name: 'Plugins neu laden' }).click();
    await row('nachzuegler.js').waitFor();
    await expect(row('nachzuegler.js').getByTestId('addon-mark').textContent()).resolves.toBe('INAKTIV');
  });

  it('resets the data store of the place-search plug-in after the confirmation', async () => {
    await row('osint_search.js').getByRole('button', { name: /Plugin-Daten löschen/ }).click();
    await page.getByText('Plugin Data Store gelöscht und zurückgesetzt.').waitFor();
    expect(dialogs.at(-1)).toContain('OSINT Plugin Data Store');
  });

  it('opens the workspace from its sidebar tab and lists the spots through quorvel.request', async () => {
    await page.getByRole('tab', { name: /Spotliste/ }).click();
    await workspace().locator('#status', { hasText: 'fertig' }).waitFor();
    const listed = await workspace().locator('li.spot').allTextContents();
    expect(listed.sort()).toEqual(['Walzwerk-Süd', 'Zeche-Nord']);
    // the plug-in's own styles apply although the page runs no inline style
    await expect(workspace().locator('h1').evaluate((el) => getComputedStyle(el).color)).resolves.toBe('rgb(16, 185, 129)');
    await expect.poll(() => consoleLines.some((l) => l.includes('[Quorvel Plugin Log]:') && l.includes('Arbeitsbereich bereit'))).toBe(true);
    await shot('plugin-workspace');
  });

  it('keeps the workspace away from the bridge, the page and other plug-ins', async () => {
    const probe = (key: string) => workspace().locator(`[data-probe=${key}]`).textContent();
    await workspace().locator('[data-probe=forged]').waitFor();
    await workspace().locator('[data-probe=fetch]').waitFor();
    await workspace().locator('[data-probe=write]').waitFor();
    await expect(probe('fetch')).resolves.toBe('fetch: failed');
    await expect(probe('parent')).resolves.toBe('parent: blocked');
    await expect(probe('storage')).resolves.toBe('storage: blocked');
    await expect(probe('cookie')).resolves.toBe('cookie: blocked');
    await expect(probe('forged')).resolves.toMatch(/^forged: refused /);
    await expect(probe('write')).resolves.toBe("write: error unauthorized: write permission (READ_WRITE) required for method 'spots.create'");
    const names = ((await program.call<{ codename: string }[]>('GetAllSpots')) ?? []).map((s) => s.codename);
    expect(names).not.toContain('Gefälscht');
    expect(names).not.toContain('Eigenmächtig');

    // The frame's requests say "Origin: null"; even with the token the server refuses them.
    const res = await fetch(`${program.origin}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: 'null', 'X-Quorvel-Token': program.token },
      body: JSON.stringify({ method: 'GetAllSpots', args: [] }),
    });
    expect(res.status).toBe(403);
  });

  it('loads the workspace again when the components change and drops it when the view is left', async () => {
    await page.getByRole('tab', { name: 'Spots' }).click();
    await expect.poll(() => page.locator('iframe[data-plugin]').count()).toBe(0);
    await page.getByRole('tab', { name: /Spotliste/ }).click();
    await workspace().locator('#status', { hasText: 'fertig' }).waitFor();
    await callAgain('CreateSpot', {
      codename: 'Kokerei-West', latitude: 51.4, longitude: 6.8, category: 'Industrial', status: 'Unexplored',
      danger_level: 'Low', accessibility: 'Unknown', notes_markdown: '', history_chronicle: '',
    });
    await callAgain('ReloadPlugins');
    await expect.poll(() => workspace().locator('li.spot').allTextContents()).toContain('Kokerei-West');
  });
});
