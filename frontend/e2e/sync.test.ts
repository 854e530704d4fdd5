// End-to-end: the synchronisation section of the security tab against the real program in
// browser mode: start with a password, the shown address (and its QR code) answers that password (and no
// other), stop closes it. Skips when build/quorvel is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer } from 'node:net';
import type { Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
import { startFakes, type FakeServices } from './support/fakes';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const binary = programPath();
type Browser = { page: Page; close(): Promise<void> };

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '0.0.0.0', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

describe.skipIf(!binary)('LAN sync panel', () => {
  let fakes: FakeServices;
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  let port = 0;
  const saved = process.env.QUORVEL_SYNC_PORT;

  beforeAll(async () => {
    port = await freePort();
    process.env.QUORVEL_SYNC_PORT = String(port);
    fakes = await startFakes();
    folders = await makeFolders();
    program = await startProgram(folders, fakes.base);
    browser = await launchBrowser();
    page = browser.page;
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await page.getByText('Quorvel Zentrale').waitFor();
    await page.getByRole('button', { name: 'Einstellungen' }).click();
    await page.getByRole('menuitem', { name: 'Sicherheit' }).click();
    await page.getByTestId('sync-panel').waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.close();
    await folders?.cleanup();
    if (saved === undefined) delete process.env.QUORVEL_SYNC_PORT;
    else process.env.QUORVEL_SYNC_PORT = saved;
  });

  it('starts with a password, serves the shown address to that password only, and stops', async () => {
    const panel = page.getByTestId('sync-panel');
    await expect(panel.getByTestId('sync-state').textContent()).resolves.toContain('Gestoppt');
    await expect(panel.textContent()).resolves.toContain('vertrauenswürdigen Heimnetz');

    await page.getByTestId('sync-password').fill('Feld Passwort');
    await page.getByRole('button', { name: 'Passwort anzeigen' }).last().click();
    await expect(page.getByTestId('sync-password').getAttribute('type')).resolves.toBe('text');
    await page.getByTestId('sync-start').click();

    const urlBox = page.getByTestId('sync-url');
    await urlBox.waitFor();
    const shown = (await urlBox.textContent())?.trim() ?? '';
    expect(shown).toMatch(new RegExp(`^http://[0-9.]+:${port}$`));
    await expect(panel.getByTestId('sync-state').textContent()).resolves.toContain('Läuft');
    const qr = page.getByTestId('sync-qr');
    await qr.waitFor();
    expect((await qr.boundingBox())?.width ?? 0).toBeGreaterThan(100);
    expect(await qr.locator('path').getAttribute('d')).toMatch(/^M0 0h1v1h-1z/);
    await expect(program.call('GetSyncURL')).resolves.toBe(shown);

    // The companion fetches over loopback on the shown port.
    const local = `http://127.0.0.1:${port}/api/sync`;
    const ok = await fetch(local, { headers: { Authorization: 'Bearer Feld Passwort' } });
    expect(ok.status).toBe(200);
    expect(await ok.text()).toBe('{"spots":null,"tours":null,"tombstones":null}\n');
    const wrong = await fetch(local, { headers: { Authorization: 'Bearer falsch' } });
    expect(wrong.status).toBe(401);

    // The line of the last exchange appears.
    await page.getByTestId('sync-last').waitFor({ timeout: 10000 });

    await page.getByTestId('sync-stop').click();
    await page.getByTestId('sync-password').waitFor();
    await expect(panel.getByTestId('sync-state').textContent()).resolves.toContain('Gestoppt');
    await expect(program.call('IsSyncServerRunning')).resolves.toBe(false);
    await expect(fetch(local, { headers: { Authorization: 'Bearer Feld Passwort' } })).rejects.toThrow();
  });
});
