import { beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  return {
    call: vi.fn(),
    handlers,
    emit(name: string, payload: unknown) {
      for (const h of [...(handlers.get(name) ?? [])]) h(payload);
    },
  };
});
vi.mock('../src/lib/bridge', () => ({
  call: backend.call,
  isSampleMode: () => false,
  onEvent: (name: string, h: (p: unknown) => void) => {
    if (!backend.handlers.has(name)) backend.handlers.set(name, new Set());
    backend.handlers.get(name)!.add(h);
    return () => backend.handlers.get(name)?.delete(h);
  },
}));

import { OfflineTool } from '../src/lib/offline.svelte';
import { REGIONS_KEY, readRegions } from '../src/lib/regions';
import { toastStore } from '../src/lib/toasts.svelte';

/** A tool with a manual clock, manual frames and scripted confirmations. */
function setup(answers: Record<string, unknown> = {}) {
  let clock = 0;
  const frames: (() => void)[] = [];
  const confirms: string[] = [];
  let confirmAnswer = true;
  backend.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    if (method in answers) {
      let a = answers[method];
      if (typeof a === 'function') a = await (a as (...x: unknown[]) => unknown)(...args);
      if (a instanceof Error) throw a;
      return a;
    }
    return null;
  });
  const tool = new OfflineTool({
    mapCenter: () => ({ lat: 51.43, lon: 6.88 }),
    confirm: (t) => (confirms.push(t), confirmAnswer),
    now: () => clock,
    frame: (fn) => frames.push(fn),
    storage: localStorage,
  });
  tool.attach();
  return {
    tool,
    confirms,
    answerConfirm: (v: boolean) => (confirmAnswer = v),
    tick: (ms: number) => (clock += ms),
    flush: () => frames.splice(0).forEach((f) => f()),
    calls: (method: string) => backend.call.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1)),
  };
}

const toasts = () => toastStore.toasts.map((t) => `${t.kind}: ${t.message}${t.detail ? ` | ${t.detail}` : ''}`);

beforeEach(() => {
  backend.call.mockReset();
  backend.handlers.clear();
  toastStore.dismissAll();
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('a download followed through the events', () => {
  it('measures the rate, folds progress into frames and stores the region on completion', async () => {
    const older = { id: 'old', name: 'Berlin & Umland (Brandenburg)', lat: 52.52, lon: 13.405, radius: 25, maxZoom: 13, timestamp: 'x', tilesCount: 5 };
    localStorage.setItem(REGIONS_KEY, JSON.stringify([older]));
    const { tool, tick, flush, calls, confirms } = setup({ EstimateTileCount: 1200, GetCacheStats: { count: 1200, size_mb: 17.8 } });
    tool.setRegion(1);
    tool.setZoom(13);
    await vi.waitFor(() => expect(tool.estimate).toBe(1200));
    await tool.start();
    expect(confirms).toEqual([]);
    expect(calls('StartTileDownload')).toEqual([[51.4508, 7.0131, 25, 13]]);
    expect(tool.running).toBe(true);
    expect(tool.status).toBe('Berechne Kachelanzahl...');

    backend.emit('tile_download_start', { total: 1200 });
    tick(400);
    backend.emit('tile_download_progress', { completed: 30, total: 1200, skipped: 0, failed: 0 });
    // too early for a rate (0.4 s), and nothing is drawn before the frame
    expect(tool.counters.completed).toBe(0);
    flush();
    expect(tool.rate).toBeNull();
    expect(tool.status).toBe('Geladen: 30 / 1200 Kacheln');
    tick(600);
    for (let i = 31; i <= 600; i++) backend.emit('tile_download_progress', { completed: i, total: 1200, skipped: 10, failed: 0 });
    flush();
    expect(tool.progress).toBe(50);
    expect(tool.rate).toBeCloseTo(590, 6); // (600 - 10) tiles in 1 s
    backend.emit('tile_download_complete', { completed: 1200, skipped: 10, failed: 0 });
    flush();
    expect(tool.running).toBe(false);
    expect(tool.progress).toBe(100);
    expect(tool.status).toBe('Download erfolgreich abgeschlossen!');
    expect(toasts()).toEqual(['success: 1190 Kacheln neu geladen. | 10 Kacheln waren bereits vorhanden.']);
    const stored = readRegions();
    expect(stored.map((r) => r.name)).toEqual(['Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)', older.name]);
    expect(stored[0]).toMatchObject({ lat: 51.4508, lon: 7.0131, radius: 25, maxZoom: 13, tilesCount: 1200, failedCount: 0 });
    expect(stored[0].timestamp).toMatch(/^\d\d\.\d\d\.\d{4}, \d\d:\d\d$/);
    expect(tool.regions).toEqual(stored);
    await vi.waitFor(() => expect(tool.stats).toEqual({ count: 1200, size_mb: 17.8 }));
  });

  it.each([
    ['all present', { completed: 40, skipped: 40, failed: 0 }, 'Bereits vollständig offline verfügbar.',
      'info: Dieser Bereich war schon vollständig gespeichert. | Alle 40 Kacheln lagen bereits vor, es wurde nichts neu geladen.', 40],
    ['some failed', { completed: 30, skipped: 0, failed: 10 }, 'Abgeschlossen — 10 Kacheln fehlgeschlagen.',
      'warning: 10 von 40 Kacheln konnten nicht geladen werden. | Die Region ist unvollständig. Ein erneuter Download lädt nur die fehlenden Kacheln nach.', 30],
    ['numbers missing', {}, 'Download erfolgreich abgeschlossen!', 'success: 0 Kacheln neu geladen.', 0],
  ])('completion with %s', async (_, payload, status, toast, count) => {
    const { tool } = setup({ EstimateTileCount: 40 });
    await tool.start();
    backend.emit('tile_download_start', { total: 40 });
    backend.emit('tile_download_complete', payload);
    expect(tool.status).toBe(status);
    expect(toasts()).toEqual([toast]);
    expect(readRegions()).toEqual([expect.objectContaining({ name: 'Benutzerdefiniert (51.4300, 6.8800)', tilesCount: count })]);
  });

  it('adds no region for a cancelled or failed job, nor for one that ends after the tab was left', async () => {
    const { tool } = setup({ EstimateTileCount: 40 });
    await tool.start();
    backend.emit('tile_download_cancelled', 'Download wurde abgebrochen.');
    expect(tool.running).toBe(false);
    expect(tool.status).toBe('Abgebrochen: Download wurde abgebrochen.');

    await tool.start();
    backend.emit('tile_download_error', 'Keine Kacheln im gewählten Bereich gefunden.');
    expect(tool.status).toBe('Fehler: Keine Kacheln im gewählten Bereich gefunden.');
    expect(toasts()).toEqual([
      'info: Download abgebrochen. | Bereits geladene Kacheln bleiben erhalten.',
      'error: Kachel-Download fehlgeschlagen. | Keine Kacheln im gewählten Bereich gefunden.',
    ]);

    await tool.start();
    tool.detach();
    backend.emit('tile_download_complete', { completed: 40, skipped: 0, failed: 0 });
    expect(tool.status).toBe('Berechne Kachelanzahl...');
    expect(readRegions()).toEqual([]);
    // back on the tab: the backend job's events show, but it never becomes a region
    tool.attach();
    backend.emit('tile_download_complete', { completed: 40, skipped: 0, failed: 0 });
    expect(readRegions()).toEqual([]);
  });

  it('starts once when asked twice and explains the refusal of a second job', async () => {
    let release!: () => void;
    const { tool, calls } = setup({
      EstimateTileCount: 10,
      StartTileDownload: () => new Promise<void>((r) => (release = r)),
    });
    await tool.refreshEstimate();
    const first = tool.start();
    const second = tool.start();
    await vi.waitFor(() => expect(calls('StartTileDownload')).toHaveLength(1));
    release();
    await Promise.all([first, second]);
    await tool.start(); // still running: ignored
    expect(calls('StartTileDownload')).toHaveLength(1);

    const other = setup({ EstimateTileCount: 10, StartTileDownload: new Error('a tile download is already running') });
    await other.tool.start();
    expect(other.tool.running).toBe(false);
    expect(other.tool.status).toBe('Fehler beim Starten: Es läuft bereits ein Kachel-Download.');
  });
});

describe('estimate and confirmation', () => {
  it.each([
    [100_000, false],
    [100_001, true],
  ])('%d tiles ask first: %s', async (n, asks) => {
    const { tool, confirms, calls, answerConfirm } = setup({ EstimateTileCount: n });
    answerConfirm(false);
    await tool.refreshEstimate();
    await tool.start();
    expect(confirms.length).toBe(asks ? 1 : 0);
    expect(calls('StartTileDownload')).toHaveLength(asks ? 0 : 1);
    expect(tool.running).toBe(!asks);
  });

  it('refuses a job over the limit, asks for an estimate first when there is none, drops a failed one', async () => {
    const over = setup({ EstimateTileCount: 300_001 });
    await over.tool.start();
    expect(over.calls('EstimateTileCount')).toHaveLength(1);
    expect(over.calls('StartTileDownload')).toHaveLength(0);

    let answer: unknown = 500;
    const s = setup({ EstimateTileCount: () => answer });
    s.tool.setRadius(3);
    await vi.waitFor(() => expect(s.tool.estimate).toBe(500));
    answer = new Error('boom');
    await s.tool.refreshEstimate();
    expect(s.tool.estimate).toBeNull();
  });

  it('keeps only the newest answer when estimates overlap', async () => {
    const pending: ((n: number) => void)[] = [];
    const { tool } = setup({ EstimateTileCount: () => new Promise<number>((r) => pending.push(r)) });
    tool.setRadius(30);
    tool.setRadius(2);
    pending[1](90);
    pending[0](250_000);
    await vi.waitFor(() => expect(tool.estimate).toBe(90));
    await new Promise((r) => setTimeout(r, 0));
    expect(tool.estimate).toBe(90);
  });
});

describe('regions and cache', () => {
  it('detects stored presets, deletes a region with a quoted name by id, clears the cache', async () => {
    const quoted = { id: '7', name: 'Benutzerdefiniert "Zeche"', lat: 51.5, lon: 7.2, radius: 4, maxZoom: 17, timestamp: 't', tilesCount: 80 };
    localStorage.setItem(REGIONS_KEY, JSON.stringify([quoted]));
    const { tool, confirms, calls } = setup({
      CheckTileExists: (lat: unknown) => lat === 52.52,
      GetCacheStats: { count: 5, size_mb: 0.07 },
    });
    await tool.loadRegions();
    expect(calls('CheckTileExists')).toHaveLength(14);
    expect(calls('CheckTileExists')).toContainEqual([52.52, 13.405, 13]);
    expect(tool.regions.map((r) => [r.name, r.tilesCount, r.maxZoom, r.timestamp])).toEqual([
      ['Benutzerdefiniert "Zeche"', 80, 17, 't'],
      ['Berlin & Umland (Brandenburg)', 4500, 15, 'Zuvor heruntergeladen'],
    ]);
    expect(readRegions()).toEqual(tool.regions);
    expect(tool.regions[1].id).toMatch(/^detected-2-\d+$/);

    await tool.deleteRegion(tool.regions[0]);
    expect(confirms).toEqual(['Möchtest du das Kartenmaterial für "Benutzerdefiniert "Zeche"" wirklich von deiner Festplatte löschen?']);
    expect(calls('DeleteTilesForRegion')).toEqual([[51.5, 7.2, 4, 17]]);
    expect(readRegions().map((r) => r.name)).toEqual(['Berlin & Umland (Brandenburg)']);
    expect(toasts()).toEqual(['success: Kartenmaterial für "Benutzerdefiniert "Zeche"" gelöscht.']);

    await tool.clearCache();
    expect(calls('ClearCache')).toHaveLength(1);
    expect(readRegions()).toHaveLength(1); // the list stays
    expect(toasts()).toContain('success: Offline-Karten-Cache geleert.');
  });

  it('keeps the region when the backend could not delete its tiles', async () => {
    localStorage.setItem(REGIONS_KEY, JSON.stringify([{ id: '1', name: 'A', lat: 1, lon: 2, radius: 3, maxZoom: 13, timestamp: '', tilesCount: 1 }]));
    const { tool } = setup({ DeleteTilesForRegion: new Error('disk gone') });
    await tool.loadRegions();
    await tool.deleteRegion(tool.regions[0]);
    expect(readRegions()).toHaveLength(1);
    expect(toasts()).toEqual(['error: Kartenmaterial konnte nicht gelöscht werden. | disk gone']);
  });
});
