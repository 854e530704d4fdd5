// spotsStore: the catalogue, the selection and the navigation state of the page.
// The lists are replaced as a whole (raw state): 10,000 records need no deep proxies.

import { call } from './bridge';
import { Notifier } from './notifier';
import { spotsFromTable, type SpotTable } from './spottable';
import { toastStore } from './toasts.svelte';
import { DEFAULT_CENTER, indexById, type Spot } from './types';

let loaded = false;

class SpotsStore extends Notifier {
  #spots = $state.raw<Spot[]>([]);
  #selected = $state.raw<Spot | null>(null);
  #viewMode = $state('spots');
  #settingsTab = $state('design');
  #center = $state.raw<{ lat: number; lon: number }>({ lat: DEFAULT_CENTER.lat, lon: DEFAULT_CENTER.lon });
  #editorOpen = $state(false);
  #editing = $state.raw<Spot | null>(null);
  // Counts finished writes; a list answer is taken only if none finished after it was asked
  // for (it may not hold that write; the write's own reload follows).
  #writes = 0;
  // id → spot of the list it was built from (rebuilt when the list is replaced)
  #index: (id: number) => Spot | undefined = () => undefined;
  #indexed: Spot[] | null = null;

  getSpots() { return this.#spots; }

  /** The list's copies of the spots with these IDs, in that order; null when one is missing. */
  pick(ids: number[]): Spot[] | null {
    this.#indexList();
    const out: Spot[] = new Array(ids.length);
    for (let i = 0; i < ids.length; i++) {
      const s = this.#index(ids[i]);
      if (!s) return null;
      out[i] = s;
    }
    return out;
  }

  #indexList() {
    if (this.#indexed === this.#spots) return;
    this.#index = indexById(this.#spots);
    this.#indexed = this.#spots;
  }

  // Built while the page is idle after a load, so that the first search does not wait for
  // it: the first build at 50,000 spots took 17 ms, before the engine had compiled it.
  #indexWhenIdle() {
    const build = () => this.#indexList();
    if (typeof requestIdleCallback === 'function') requestIdleCallback(build);
    else setTimeout(build, 50);
  }

  getSelectedSpot() { return this.#selected; }
  getViewMode() { return this.#viewMode; }
  getSettingsTab() { return this.#settingsTab; }
  getMapCenter() { return this.#center; }
  isEditorOpen() { return this.#editorOpen; }
  getEditingSpot() { return this.#editing; }

  setViewMode(mode: string) { this.#viewMode = mode; this.notify(); }
  setPluginView(id: string) { this.setViewMode(id); }
  setSettingsTab(tab: string) { this.#settingsTab = tab; this.#viewMode = 'settings'; this.notify(); }
  setMapCenter(lat: number, lon: number) {
    if (lat === this.#center.lat && lon === this.#center.lon) return;
    this.#center = { lat, lon };
    this.notify();
  }
  selectSpot(spot: Spot | null) { this.#selected = spot; this.notify(); }

  openEditor(spot: Spot | null) {
    this.#editing = spot
      ? { ...spot }
      : {
          codename: '', real_name: '', notes_markdown: '', history_chronicle: '',
          latitude: DEFAULT_CENTER.lat, longitude: DEFAULT_CENTER.lon,
          category: 'Industrial', status: 'Unexplored', danger_level: 'Low', accessibility: 'Unknown',
        };
    this.#editorOpen = true;
    this.notify();
  }
  closeEditor() { this.#editing = null; this.#editorOpen = false; this.notify(); }

  /** Loads once per page life; writes reload on their own. */
  async ensureLoaded() {
    if (loaded) return;
    loaded = true;
    await this.loadSpots();
  }

  async loadSpots() {
    const writes = this.#writes;
    try {
      const list = spotsFromTable(await call<SpotTable | null>('GetSpotTable'));
      // A write that started meanwhile brings its own reload; this answer may predate it.
      if (writes !== this.#writes) return false;
      this.#spots = list;
      this.notify();
      this.#indexWhenIdle();
      return true;
    } catch (err) {
      toastStore.showError('Spots konnten nicht geladen werden.', err);
      return false;
    }
  }

  async saveSpot(spot: Spot) {
    let id = spot.id;
    try {
      if (id) await call('UpdateSpot', { ...spot });
      else id = await call<number>('CreateSpot', { ...spot });
    } catch (err) {
      toastStore.showError('Spot konnte nicht gespeichert werden.', err);
      throw err;
    }
    this.#writes++;
    // The saved record as the backend now holds it goes into the list and the selection at
    // once; the whole list follows (the refresh rule) and replaces both when it arrives.
    let saved: Spot | null | undefined;
    try {
      saved = await call<Spot | null>('GetSpotByID', id);
    } catch {
      saved = undefined;
    }
    if (saved === undefined) {
      await this.loadSpots();
      this.#selected = this.#spots.find((s) => s.id === id) ?? null;
      this.notify();
      return;
    }
    const at = this.#spots.findIndex((s) => s.id === id);
    const next = [...this.#spots];
    if (saved && at >= 0) next[at] = saved;
    else if (saved) next.push(saved);
    else if (at >= 0) next.splice(at, 1);
    this.#spots = next;
    this.#selected = saved;
    this.notify();
    void this.loadSpots().then((fresh) => {
      if (!fresh || this.#selected?.id !== id) return;
      const again = this.#spots.find((s) => s.id === id) ?? null;
      if (again && this.#selected && sameSpot(again, this.#selected)) return;
      this.#selected = again;
      this.notify();
    });
  }

  async deleteSpot(id: number) {
    try {
      await call('DeleteSpot', id);
    } catch (err) {
      toastStore.showError('Spot konnte nicht gelöscht werden.', err);
      throw err;
    }
    this.#writes++;
    if (this.#selected?.id === id) this.#selected = null;
    await this.loadSpots();
  }
}

// Two copies of a record with the same values (the selection need not be replaced).
function sameSpot(a: Spot, b: Spot): boolean {
  const ka = Object.keys(a) as (keyof Spot)[];
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => a[k] === b[k]);
}

export const spotsStore = new SpotsStore();
