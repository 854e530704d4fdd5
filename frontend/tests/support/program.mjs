// Starts the real program in browser mode with a temporary data folder and the fakes.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

/** The program file, or null when it has not been built. */
export function programPath() {
  const candidates = [process.env.QUORVEL_BIN, join(ROOT, 'build/quorvel')].filter(Boolean);
  return candidates.find((p) => existsSync(p)) ?? null;
}

export async function makeFolders() {
  const dataDir = await mkdtemp(join(tmpdir(), 'quorvel-e2e-data-'));
  const configDir = await mkdtemp(join(tmpdir(), 'quorvel-e2e-config-'));
  return {
    dataDir,
    configDir,
    cleanup: async () => {
      await rm(dataDir, { recursive: true, force: true });
      await rm(configDir, { recursive: true, force: true });
    },
  };
}

export async function startProgram(folders, fakeBase) {
  const bin = programPath();
  if (!bin) throw new Error('build/quorvel is missing');
  const child = spawn(bin, [], {
    cwd: folders.dataDir,
    env: {
      ...process.env,
      QUORVEL_SHELL: 'browser',
      QUORVEL_DATA_DIR: folders.dataDir,
      QUORVEL_UI_PORT: '0',
      XDG_CONFIG_HOME: folders.configDir,
      QUORVEL_NRW_WMS_BASE: fakeBase,
      QUORVEL_OSM_TILE_BASE: fakeBase,
      QUORVEL_CARTO_BASE: fakeBase,
      QUORVEL_TILE_BASE_URL: `${fakeBase}/basemap`,
      QUORVEL_NOMINATIM_URL: `${fakeBase}/search`,
      QUORVEL_OVERPASS_URLS: `${fakeBase}/overpass`,
      QUORVEL_UPDATE_URL: `${fakeBase}/version.json`,
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  child.stderr.on('data', (d) => output.push(String(d)));
  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed:\n${output.join('')}`)), 20_000);
    let buffer = '';
    child.stdout.on('data', (d) => {
      buffer += String(d);
      const m = /Quorvel UI: (http:\/\/127\.0\.0\.1:\d+\/\?token=([0-9a-f]+))/.exec(buffer);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`program ended with ${code}:\n${output.join('')}`));
    });
  });
  const parsed = new URL(url);
  const token = parsed.searchParams.get('token');
  const origin = parsed.origin;
  return {
    url,
    origin,
    token,
    dataDir: folders.dataDir,
    output,
    async call(method, ...args) {
      const res = await fetch(`${origin}/bridge/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorvel-Token': token },
        body: JSON.stringify({ method, args }),
      });
      const body = await res.json();
      if (body.error !== undefined) throw new Error(`${method}: ${body.error}`);
      return body.result;
    },
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once('exit', () => done());
        child.kill('SIGTERM');
        setTimeout(() => child.kill('SIGKILL'), 5000).unref();
      }),
  };
}
