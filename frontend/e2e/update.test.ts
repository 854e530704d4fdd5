// End-to-end: the update notice against the real program (a copy in a temporary folder,
// so the swap replaces the copy) and a fake update server on 127.0.0.1 whose file is
// signed with a key pair made here. Check → offer → download with progress → ready, the
// ready state again after a reload, then "Jetzt neu starten": the program ends, the swap
// script puts the new file in place and starts it. Skips when the program is missing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { copyFile, mkdir, mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { makeFolders, programPath, startProgram, type Folders, type Program } from './support/program';
// @ts-expect-error plain JavaScript helpers
import { launchBrowser } from '../tests/support/browser.mjs';

const SHOTS = join(__dirname, '../../test-output/screens');
const binary = programPath();
type Browser = { page: Page; close(): Promise<void> };

// The "new version": a script that notes its start in the data folder, padded to a few
// MiB so the download takes several progress events.
function newProgram(): Buffer {
  const head = '#!/bin/sh\necho "$0" > "$QUORVEL_DATA_DIR/neu-gestartet"\nexit 0\n';
  const line = `# ${'q'.repeat(1021)}\n`;
  return Buffer.from(head + line.repeat(6 * 1024));
}

// Deep equality of two 6 MiB buffers is very slow; their digests say the same.
const digestOf = (bytes: Buffer) => createHash('sha256').update(bytes).digest('hex');

async function waitFor(what: string, test: () => Promise<boolean> | boolean, ms = 20_000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await test()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe.skipIf(!binary)('update notice', () => {
  const file = newProgram();
  const keys = generateKeyPairSync('ed25519');
  const publicRaw = Buffer.from(keys.publicKey.export({ format: 'jwk' }).x as string, 'base64url');
  const requests: Array<{ url: string; agent: string }> = [];
  let releaseRest: () => void = () => {};
  const rest = new Promise<void>((r) => (releaseRest = r));
  let server: Server;
  let base = '';
  let programDir = '';
  let programFile = '';
  let folders: Folders;
  let program: Program;
  let browser: Browser;
  let page: Page;
  const saved = { bin: process.env.QUORVEL_BIN, key: process.env.QUORVEL_UPDATE_PUBKEY };

  const shot = (name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const notice = () => page.getByTestId('update-notice');

  beforeAll(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = createServer(async (req, res) => {
      const url = req.url ?? '/';
      requests.push({ url, agent: String(req.headers['user-agent'] ?? '') });
      if (url.startsWith('/version.json')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          version: '1.4.0',
          release_date: '2026-12-01',
          download_url: `${base}/Quorvel`,
          sha256: createHash('sha256').update(file).digest('hex').toUpperCase(),
          size_bytes: file.length,
          changelog: ['Neu: Touren als KML teilen', 'Schneller Start bei großen Katalogen', '<b>Fehler</b> im Export behoben'],
          signature: sign(null, file, keys.privateKey).toString('base64'),
        }));
      } else if (url === '/Quorvel') {
        // The first half in pieces with pauses, then the rest once the test has looked.
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(file.length) });
        const piece = 256 * 1024;
        const half = Math.floor(file.length / piece / 2) * piece;
        for (let at = 0; at < half; at += piece) {
          res.write(file.subarray(at, at + piece));
          await new Promise((r) => setTimeout(r, 90));
        }
        await rest;
        res.end(file.subarray(half));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
    const addr = server.address();
    base = `http://127.0.0.1:${typeof addr === 'object' && addr ? addr.port : 0}`;

    programDir = await mkdtemp(join(tmpdir(), 'quorvel-e2e-program-'));
    programFile = join(programDir, 'quorvel');
    await copyFile(binary!, programFile);
    process.env.QUORVEL_BIN = programFile;
    process.env.QUORVEL_UPDATE_PUBKEY = publicRaw.toString('base64');
    folders = await makeFolders();
    program = await startProgram(folders, base);
    browser = await launchBrowser({ width: 1280, height: 800 });
    page = browser.page;
    page.on('pageerror', (e) => console.error('[page]', e.message));
    await page.goto(program.url);
    await page.getByText('Quorvel Zentrale').waitFor();
  });

  afterAll(async () => {
    releaseRest();
    await browser?.close();
    await program?.stop();
    await new Promise((r) => server?.close(r));
    await folders?.cleanup();
    if (programDir) await rm(programDir, { recursive: true, force: true });
    if (saved.bin === undefined) delete process.env.QUORVEL_BIN;
    else process.env.QUORVEL_BIN = saved.bin;
    if (saved.key === undefined) delete process.env.QUORVEL_UPDATE_PUBKEY;
    else process.env.QUORVEL_UPDATE_PUBKEY = saved.key;
  });

  it('offers the new version, downloads it with progress and becomes ready', async () => {
    const card = notice();
    await card.and(page.locator('[data-phase=offer]')).waitFor({ timeout: 15_000 });
    await expect(card.getByRole('heading').textContent()).resolves.toBe('Version 1.4.0 verfügbar');
    const size = `${(file.length / 1048576).toFixed(1)} MB`;
    await expect(card.textContent()).resolves.toContain(`Du nutzt 1.3.2 · ${size} · 2026-12-01`);
    const check = requests.find((r) => r.url.startsWith('/version.json'));
    expect(check?.url).toMatch(/^\/version\.json\?_=\d+$/);
    expect(check?.agent).toMatch(/^Quorvel\//);

    await card.getByRole('button', { name: 'Was ist neu?' }).click();
    await expect(card.getByRole('listitem').allTextContents()).resolves.toEqual([
      'Neu: Touren als KML teilen', 'Schneller Start bei großen Katalogen', '<b>Fehler</b> im Export behoben',
    ]);
    await shot('update-offer');

    await card.getByRole('button', { name: 'Herunterladen' }).click();
    await card.and(page.locator('[data-phase=downloading]')).waitFor();
    // Progress comes from the backend's events while the first half arrives.
    const percent = card.getByTestId('update-percent');
    await waitFor('progress events', async () => Number.parseInt((await percent.textContent()) ?? '0', 10) >= 20);
    await expect(card.getByTestId('update-bytes').textContent()).resolves.toMatch(new RegExp(`^\\d+\\.\\d MB von ${size.replace('.', '\\.')}$`));
    await expect(card.textContent()).resolves.toContain('Du kannst weiterarbeiten.');
    await shot('update-downloading');
    const shown = Number.parseInt((await percent.textContent()) ?? '0', 10);
    expect(shown).toBeLessThanOrEqual(50);

    releaseRest();
    await card.and(page.locator('[data-phase=ready]')).waitFor({ timeout: 20_000 });
    await expect(card.getByRole('heading').textContent()).resolves.toBe('Bereit zur Installation');
    await shot('update-ready');
    expect(digestOf(await readFile(join(programDir, 'Quorvel_update')))).toBe(digestOf(file));
  });

  it('opens ready after a reload and installs on "Jetzt neu starten"', async () => {
    await page.reload();
    await page.getByText('Quorvel Zentrale').waitFor();
    await notice().and(page.locator('[data-phase=ready]')).waitFor({ timeout: 15_000 });
    const before = await stat(programFile);

    await notice().getByRole('button', { name: 'Jetzt neu starten' }).click();
    // The program ends through its own stop path, the swap script puts the new file in
    // place and starts it.
    await waitFor('the program to end', async () => {
      try {
        await program.call('IsUpdateReady');
        return false;
      } catch {
        return true;
      }
    });
    await waitFor('the new version to start', () => existsSync(join(folders.dataDir, 'neu-gestartet')));
    expect((await readFile(join(folders.dataDir, 'neu-gestartet'), 'utf8')).trim()).toBe(programFile);
    expect(digestOf(await readFile(programFile))).toBe(digestOf(file));
    expect(((await stat(programFile)).mode & 0o777).toString(8)).toBe('755');
    expect(before.size).not.toBe(file.length);
    await waitFor('the script to tidy up', async () => (await readdir(programDir)).length === 1);
    expect(program.output.join('')).toContain('Quorvel stopping');
  });
});
