// State of the offline-maps tab: the chosen area, its estimate, the running download as
// the backend reports it, the cache statistics and the downloaded-regions list. One
// instance lives with the open tab; attach() subscribes the tile events, detach() drops
// them (a job that ends while the tab is closed is not added to the list).

import { call, onEvent } from './bridge';
import { toastStore } from './toasts.svelte';
import {
  DEFAULT_ZOOM, REGIONS, customRegionName, confirmText, needsConfirmation, overLimit, readRegions,
  regionTimestamp, writeRegions, type DownloadedRegion,
} from './regions';

export interface CacheStats {
  count: number;
  size_mb: number;
}

export interface Counters {
  completed: number;
  total: number;
  skipped: number;
  failed: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const field = (p: unknown, key: string) => (p && typeof p === 'object' ? num((p as Record<string, unknown>)[key]) : 0);
const text = (p: unknown) => (typeof p === 'string' ? p : p == null ? '' : JSON.stringify(p));
const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

const ALREADY_RUNNING = 'a tile download is already running';

export interface OfflineDeps {
  mapCenter: () => { lat: number; lon: number };
  confirm: (text: string) => boolean;
  now: () => number;
  /** Runs fn before the next frame; progress events are folded into one update per frame. */
  frame: (fn: () => void) => void;
  storage: Storage | null;
}

const defaultDeps = (mapCenter: () => { lat: number; lon: number }): OfflineDeps => ({
  mapCenter,
  confirm: (t) => window.confirm(t),
  now: () => performance.now(),
  frame: (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16)),
  storage: typeof localStorage === 'undefined' ? null : localStorage,
});

export class OfflineTool {
  regionIndex = $state(0);
  radius = $state(REGIONS[0].radius);
  zoom = $state(DEFAULT_ZOOM);
  /** Centre of the first entry, taken from the map when it is chosen. */
  ownCenter = $state.raw<{ lat: number; lon: number }>({ lat: 0, lon: 0 });
  estimate = $state<number | null>(null);

  running = $state(false);
  progress = $state(0);
  counters = $state.raw<Counters>({ completed: 0, total: 0, skipped: 0, failed: 0 });
  status = $state('Downloader bereit.');
  /** Tiles per second of the current or last job, once measured. */
  rate = $state<number | null>(null);

  stats = $state.raw<CacheStats | null>(null);
  statsBusy = $state(false);
  clearing = $state(false);
  regions = $state.raw<DownloadedRegion[]>([]);

  #deps: OfflineDeps;
  #estimateGen = 0;
  #starting = false;
  #startedAt: number | null = null;
  #job: DownloadedRegion | null = null;
  #pending: Counters | null = null;
  #framePending = false;
  #off: (() => void)[] = [];

  constructor(deps: Partial<OfflineDeps> & { mapCenter: () => { lat: number; lon: number } }) {
    this.#deps = { ...defaultDeps(deps.mapCenter), ...deps };
    this.ownCenter = this.#deps.mapCenter();
  }

  get region() {
    return REGIONS[this.regionIndex] ?? REGIONS[0];
  }

  get center(): { lat: number; lon: number } {
    const r = this.region;
    return r.lat === null || r.lon === null ? this.ownCenter : { lat: r.lat, lon: r.lon };
  }

  // ---- lifecycle ----

  attach() {
    this.detach();
    this.#off = [
      onEvent('tile_download_start', (p) => this.onStart(p)),
      onEvent('tile_download_progress', (p) => this.onProgress(p)),
      onEvent('tile_download_complete', (p) => this.onComplete(p)),
      onEvent('tile_download_cancelled', (p) => this.onCancelled(p)),
      onEvent('tile_download_error', (p) => this.onError(p)),
    ];
  }

  detach() {
    for (const off of this.#off) off();
    this.#off = [];
    this.#job = null;
  }

  get attached() {
    return this.#off.length > 0;
  }

  // ---- choosing the area ----

  setRegion(index: number) {
    if (!REGIONS[index]) return;
    this.regionIndex = index;
    this.radius = REGIONS[index].radius;
    if (REGIONS[index].lat === null) this.ownCenter = this.#deps.mapCenter();
    void this.refreshEstimate();
  }

  setRadius(km: number) {
    this.radius = km;
    void this.refreshEstimate();
  }

  setZoom(zoom: number) {
    this.zoom = zoom;
    void this.refreshEstimate();
  }

  /** Asks the backend for the tile count; only the newest answer counts, a failure removes it. */
  async refreshEstimate(): Promise<number | null> {
    const gen = ++this.#estimateGen;
    const { lat, lon } = this.center;
    try {
      const n = await call<number>('EstimateTileCount', lat, lon, this.radius, this.zoom);
      if (gen === this.#estimateGen) this.estimate = typeof n === 'number' && Number.isFinite(n) ? n : null;
    } catch (err) {
      console.error('[offline] estimate failed', err);
      if (gen === this.#estimateGen) this.estimate = null;
    }
    return gen === this.#estimateGen ? this.estimate : null;
  }

  // ---- the download ----

  async start() {
    if (this.running || this.#starting) return;
    this.#starting = true;
    try {
      // Without an estimate yet the thresholds still apply: ask for one first.
      const n = this.estimate ?? (await this.refreshEstimate());
      if (n !== null && overLimit(n)) return;
      if (n !== null && needsConfirmation(n) && !this.#deps.confirm(confirmText(n, this.rate))) return;

      const { lat, lon } = this.center;
      const region = this.region;
      this.running = true;
      this.progress = 0;
      this.counters = { completed: 0, total: 0, skipped: 0, failed: 0 };
      this.#pending = null;
      this.status = 'Berechne Kachelanzahl...';
      this.#job = {
        id: String(Date.now()),
        name: region.lat === null ? customRegionName(lat, lon) : region.name,
        lat,
        lon,
        radius: this.radius,
        maxZoom: this.zoom,
        timestamp: regionTimestamp(new Date()),
        tilesCount: 0,
      };
      try {
        await call('StartTileDownload', lat, lon, this.radius, this.zoom);
      } catch (err) {
        const msg = message(err);
        this.status = `Fehler beim Starten: ${msg === ALREADY_RUNNING ? 'Es läuft bereits ein Kachel-Download.' : msg}`;
        this.running = false;
        this.#job = null;
      }
    } finally {
      this.#starting = false;
    }
  }

  async cancel() {
    try {
      await call('CancelTileDownload');
    } catch (err) {
      console.error('[offline] cancel failed', err);
    }
  }

  onStart(p: unknown) {
    if (!this.attached) return;
    this.running = true;
    this.progress = 0;
    this.#pending = null;
    this.counters = { completed: 0, total: field(p, 'total'), skipped: 0, failed: 0 };
    this.#startedAt = this.#deps.now();
    this.rate = null;
    this.status = 'Kachel-Download gestartet...';
  }

  onProgress(p: unknown) {
    if (!this.attached) return;
    const c: Counters = {
      completed: field(p, 'completed'),
      total: field(p, 'total'),
      skipped: field(p, 'skipped'),
      failed: field(p, 'failed'),
    };
    const fetched = c.completed - c.skipped;
    if (this.#startedAt !== null && fetched > 20) {
      const seconds = (this.#deps.now() - this.#startedAt) / 1000;
      if (seconds > 0.5) this.#rate = fetched / seconds;
    }
    this.#pending = c;
    if (!this.#framePending) {
      this.#framePending = true;
      this.#deps.frame(() => this.#flush());
    }
  }

  // The measured rate between frames; applied together with the counters.
  #rate: number | null = null;

  #flush() {
    this.#framePending = false;
    const c = this.#pending;
    if (!c) return;
    this.#pending = null;
    // A job that started while the tab was closed still shows, so it can be followed and cancelled.
    this.running = true;
    this.counters = c;
    if (c.total > 0) this.progress = Math.floor((c.completed / c.total) * 100);
    if (this.#rate !== null) this.rate = this.#rate;
    this.status = `Geladen: ${c.completed} / ${c.total} Kacheln`;
  }

  onComplete(p: unknown) {
    if (!this.attached) return;
    this.#pending = null;
    this.#rate = null;
    const completed = field(p, 'completed');
    const skipped = field(p, 'skipped');
    const failed = field(p, 'failed');
    this.running = false;
    this.progress = 100;
    this.counters = { completed, total: this.counters.total || completed + failed, skipped, failed };
    const fresh = completed - skipped;
    if (this.#job) {
      const region: DownloadedRegion = { ...this.#job, tilesCount: completed, failedCount: failed };
      const list = [region, ...readRegions(this.#deps.storage).filter((r) => r.id !== region.id)];
      if (writeRegions(list, this.#deps.storage)) this.regions = list;
      else toastStore.showToast('warning', 'Region konnte nicht in der Liste gespeichert werden.', 'Der Browser-Speicher hat das Schreiben abgelehnt. Die Kacheln selbst sind gespeichert.');
      this.#job = null;
    }
    if (failed > 0) {
      this.status = `Abgeschlossen — ${failed} Kacheln fehlgeschlagen.`;
      toastStore.showToast('warning', `${failed} von ${completed + failed} Kacheln konnten nicht geladen werden.`, 'Die Region ist unvollständig. Ein erneuter Download lädt nur die fehlenden Kacheln nach.');
    } else if (fresh === 0 && skipped > 0) {
      this.status = 'Bereits vollständig offline verfügbar.';
      toastStore.showToast('info', 'Dieser Bereich war schon vollständig gespeichert.', `Alle ${skipped} Kacheln lagen bereits vor, es wurde nichts neu geladen.`);
    } else {
      this.status = 'Download erfolgreich abgeschlossen!';
      toastStore.showToast('success', `${fresh} Kacheln neu geladen.`, skipped > 0 ? `${skipped} Kacheln waren bereits vorhanden.` : null);
    }
    void this.refreshStats();
  }

  onCancelled(p: unknown) {
    if (!this.attached) return;
    this.#endRun();
    this.status = `Abgebrochen: ${text(p)}`;
    toastStore.showToast('info', 'Download abgebrochen.', 'Bereits geladene Kacheln bleiben erhalten.');
    void this.refreshStats();
  }

  onError(p: unknown) {
    if (!this.attached) return;
    this.#endRun();
    this.status = `Fehler: ${text(p)}`;
    toastStore.showToast('error', 'Kachel-Download fehlgeschlagen.', text(p));
    void this.refreshStats();
  }

  #endRun() {
    if (this.#pending) this.#flush();
    this.#rate = null;
    this.running = false;
    this.#job = null;
  }

  // ---- cache and regions ----

  async refreshStats() {
    this.statsBusy = true;
    try {
      const s = await call<CacheStats | null>('GetCacheStats');
      this.stats = { count: num(s?.count), size_mb: num(s?.size_mb) };
    } catch (err) {
      console.error('[offline] cache statistics failed', err);
    } finally {
      this.statsBusy = false;
    }
  }

  async clearCache() {
    if (this.clearing || this.running) return;
    if (!this.#deps.confirm('Möchtest du den gesamten Offline-Karten-Cache wirklich löschen?')) return;
    this.clearing = true;
    try {
      await call('ClearCache');
      await this.refreshStats();
      toastStore.showToast('success', 'Offline-Karten-Cache geleert.');
    } catch (err) {
      toastStore.showError('Cache konnte nicht geleert werden.', err);
    } finally {
      this.clearing = false;
    }
  }

  /** Shows the stored list at once, then adds predefined regions whose tiles are already on disk. */
  async loadRegions() {
    this.regions = readRegions(this.#deps.storage);
    const known = new Set(this.regions.map((r) => r.name));
    const found: DownloadedRegion[] = [];
    const now = Date.now();
    await Promise.all(
      REGIONS.map(async (preset, index) => {
        if (index === 0 || preset.lat === null || preset.lon === null || known.has(preset.name)) return;
        try {
          if (await call<boolean>('CheckTileExists', preset.lat, preset.lon, 13)) {
            found[index] = {
              id: `detected-${index}-${now}`, name: preset.name, lat: preset.lat, lon: preset.lon,
              radius: preset.radius, maxZoom: 15, timestamp: 'Zuvor heruntergeladen', tilesCount: 4500,
            };
          }
        } catch (err) {
          console.error('[offline] tile check failed', preset.name, err);
        }
      }),
    );
    const added = found.filter(Boolean);
    if (added.length === 0) return;
    // Read again: a job may have completed meanwhile.
    const current = readRegions(this.#deps.storage);
    const names = new Set(current.map((r) => r.name));
    const list = [...current, ...added.filter((r) => !names.has(r.name))];
    writeRegions(list, this.#deps.storage);
    this.regions = list;
  }

  async deleteRegion(region: DownloadedRegion) {
    if (!this.#deps.confirm(`Möchtest du das Kartenmaterial für "${region.name}" wirklich von deiner Festplatte löschen?`)) return;
    try {
      await call('DeleteTilesForRegion', region.lat, region.lon, region.radius, region.maxZoom);
    } catch (err) {
      toastStore.showError('Kartenmaterial konnte nicht gelöscht werden.', err);
      return;
    }
    const list = readRegions(this.#deps.storage).filter((r) => r.id !== region.id);
    writeRegions(list, this.#deps.storage);
    this.regions = list;
    void this.refreshStats();
    toastStore.showToast('success', `Kartenmaterial für "${region.name}" gelöscht.`);
  }
}
