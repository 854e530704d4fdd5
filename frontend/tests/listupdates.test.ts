// The list after a write: the kept order with only the changed records placed again, and
// the store's save that shows the backend's record at once and still takes the full reload.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({ call: vi.fn() }));
vi.mock('../src/lib/bridge', () => ({ call: backend.call, onEvent: () => () => {}, isSampleMode: () => false }));

import { flushSync, mount, unmount } from 'svelte';
import Sidebar from '../src/components/shell/Sidebar.svelte';
import { listState } from '../src/lib/liststate.svelte';
import { SpotSorter, sortSpots } from '../src/lib/sortspots';
import { spotsStore } from '../src/lib/spots.svelte';
import { toastStore } from '../src/lib/toasts.svelte';
import { indexById, type Spot } from '../src/lib/types';
import type { SortKey } from '../src/lib/liststate.svelte';
import { answerTable } from './support/table';

const names = ['Zeche', 'äpfelhof', 'Bunker', 'alpha', 'Alpha', 'Öltank', 'bahnhof', 'Kaserne', 'Mühle', 'zoo'];
const catalogue = (): Spot[] =>
  names.map((codename, i) => ({
    id: i + 1, codename, latitude: 51 + i / 10, longitude: 7 - i / 20, updated_at: `2026-01-${String(10 + i).padStart(2, '0')}T00:00:00Z`,
  }));
const center = { lat: 51.4, lon: 6.9 };
const ids = (l: Spot[]) => l.map((s) => s.id);

describe('list order kept across writes', () => {
  const changes: [string, (l: Spot[]) => Spot[]][] = [
    ['a record replaced by an equal copy', (l) => l.map((s) => (s.id === 3 ? { ...s, real_name: 'neu' } : s))],
    ['a rename', (l) => l.map((s) => (s.id === 3 ? { ...s, codename: 'Aachen' } : s))],
    ['a move and a newer update', (l) => l.map((s) => (s.id === 7 ? { ...s, latitude: 51.4, longitude: 6.9, updated_at: '2026-02-01T00:00:00Z' } : s))],
    ['a created record', (l) => [...l, { id: 11, codename: 'Bergwerk', latitude: 50, longitude: 6, updated_at: '2026-03-01T00:00:00Z' }]],
    ['a created record without time', (l) => [...l, { id: 12, codename: 'Depot', latitude: 51.41, longitude: 6.9 }]],
    ['a deleted record', (l) => l.filter((s) => s.id !== 5)],
    ['the whole list anew', (l) => l.map((s) => ({ ...s }))],
    ['two records with one ID', (l) => [...l, { ...l[3], codename: 'Doppel' }]],
  ];
  for (const key of ['name', 'distance', 'updated'] as SortKey[]) {
    it.each(changes)(`${key}: %s gives the order of a fresh sort`, (_, change) => {
      const sorter = new SpotSorter();
      const before = catalogue();
      sorter.sort(before, key, center);
      const after = change(before);
      const kept = sorter.sort(after, key, center);
      expect(ids(kept)).toEqual(ids(sortSpots(after, key, center)));
      // the rows are the new records, not the old copies
      const current = new Set(after);
      expect(kept.every((s) => current.has(s))).toBe(true);
    });
  }

  it.each(['name', 'distance', 'updated'] as SortKey[])('%s: a search\'s hits come out in the order a fresh sort gives them', (key) => {
    const list = catalogue();
    const whole = new SpotSorter();
    const order = whole.sort(list, key, center);
    expect(whole.peek(list, key, center)).toBe(order);
    expect(whole.peek(list, key === 'name' ? 'updated' : 'name', center)).toBeNull();
    expect(whole.peek([...list], key, center)).toBeNull();
    // the backend's order is its own; one hit is a copy the catalogue's order does not hold
    const hits = list.filter((s) => s.id! % 3 !== 0).reverse();
    const withCopy = [...hits, { ...list[2] }];
    for (const found of [hits, withCopy, []]) {
      const got = new SpotSorter().sort(found, key, center, whole.peek(list, key, center));
      expect(ids(got)).toEqual(ids(sortSpots(found, key, center)));
      expect(got.every((s) => found.includes(s))).toBe(true);
    }
  });

  it('sorts anew when the key or the centre changes', () => {
    const sorter = new SpotSorter();
    const list = catalogue();
    sorter.sort(list, 'name', center);
    expect(ids(sorter.sort(list, 'updated', center))).toEqual(ids(sortSpots(list, 'updated', center)));
    sorter.sort(list, 'distance', center);
    const far = { lat: 53, lon: 9 };
    expect(ids(sorter.sort(list, 'distance', far))).toEqual(ids(sortSpots(list, 'distance', far)));
  });
});

describe('indexById', () => {
  const spot = (id: number | undefined, codename = `S${id}`): Spot => ({ id, codename, latitude: 51, longitude: 7 });
  it.each([
    ['close IDs in any order', [5, 1, 3, 2, 4]],
    ['IDs far apart', [1, 40_000_000, 7]],
    ['IDs beyond the list length', [3000, 1]],
  ])('finds every record by its ID: %s', (_, idList) => {
    const list = idList.map((id) => spot(id));
    const find = indexById(list);
    for (const s of list) expect(find(s.id!)).toBe(s);
    for (const absent of [0, 6, -1, 2.5, 40_000_001, Number.NaN]) if (!idList.includes(absent)) expect(find(absent)).toBeUndefined();
  });

  it('takes the first of equal IDs and skips records without one', () => {
    const first = spot(2, 'erst');
    const list = [spot(1), first, spot(2, 'zweit'), spot(undefined)];
    const find = indexById(list);
    expect(find(2)).toBe(first);
    expect(find(1)).toBe(list[0]);
    expect(indexById([])(1)).toBeUndefined();
  });
});

describe('saving a spot', () => {
  beforeEach(async () => {
    backend.call.mockReset();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    toastStore.dismissAll();
    backend.call.mockReturnValueOnce(answerTable(catalogue()));
    await spotsStore.loadSpots();
  });

  function deferred<T>() {
    let resolve!: (v: T) => void;
    const promise = new Promise<T>((r) => (resolve = r));
    return { promise, resolve };
  }

  it('shows the stored record in list and selection before the full reload, then takes the reload', async () => {
    const reload = deferred<Spot[]>();
    const stored = { ...catalogue()[2], real_name: 'Phoenix', updated_at: '2026-04-01T00:00:00Z' };
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'UpdateSpot') return null;
      if (method === 'GetSpotByID') return stored;
      if (method === 'GetSpotTable') return answerTable(reload.promise);
      throw new Error(method);
    });
    await spotsStore.saveSpot({ ...catalogue()[2], real_name: 'Phoenix' });
    expect(spotsStore.getSelectedSpot()).toEqual(stored);
    expect(spotsStore.getSpots().find((s) => s.id === 3)).toEqual(stored);
    expect(spotsStore.getSpots()).toHaveLength(names.length);
    expect(backend.call).toHaveBeenCalledWith('GetSpotTable');

    // the reload holds what a plug-in hook changed as well
    const fresh = catalogue().map((s) => (s.id === 3 ? { ...stored, sub_status: 'In Research' } : s.id === 9 ? { ...s, codename: 'Mühle 2' } : s));
    reload.resolve(fresh);
    await vi.waitFor(() => expect(spotsStore.getSpots()).toEqual(fresh));
    expect(spotsStore.getSelectedSpot()).toEqual(fresh[2]);
  });

  it('adds a created spot at once and selects it', async () => {
    const created = { id: 42, codename: 'Neu', latitude: 1, longitude: 2 };
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'CreateSpot') return 42;
      if (method === 'GetSpotByID') return created;
      if (method === 'GetSpotTable') return answerTable(new Promise(() => {}));
      throw new Error(method);
    });
    await spotsStore.saveSpot({ codename: 'Neu', latitude: 1, longitude: 2 });
    expect(spotsStore.getSelectedSpot()).toEqual(created);
    expect(spotsStore.getSpots().at(-1)).toEqual(created);
  });

  it('drops a list answer that was asked for before a later write finished', async () => {
    const early = deferred<Spot[]>();
    const late = deferred<Spot[]>();
    const reloads = [early, late];
    let version = 0;
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'UpdateSpot') return null;
      if (method === 'GetSpotByID') return { ...catalogue()[0], real_name: `v${++version}` };
      if (method === 'GetSpotTable') return answerTable(reloads.shift()!.promise);
      throw new Error(method);
    });
    await spotsStore.saveSpot(catalogue()[0]);
    await spotsStore.saveSpot(catalogue()[0]);
    early.resolve(catalogue()); // predates the second save: would bring back the old name
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(spotsStore.getSelectedSpot()?.real_name).toBe('v2');
    expect(spotsStore.getSpots()[0].real_name).toBe('v2');
    const last = catalogue().map((s) => (s.id === 1 ? { ...s, real_name: 'v2' } : s));
    late.resolve(last);
    await vi.waitFor(() => expect(spotsStore.getSpots()).toEqual(last));
  });

  it('falls back to the full reload when the record cannot be read', async () => {
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'UpdateSpot') return null;
      if (method === 'GetSpotByID') throw new Error('failed to scan spot: x');
      if (method === 'GetSpotTable') return answerTable(catalogue().map((s) => (s.id === 4 ? { ...s, real_name: 'X' } : s)));
      throw new Error(method);
    });
    await spotsStore.saveSpot(catalogue()[3]);
    expect(spotsStore.getSelectedSpot()?.real_name).toBe('X');
  });
});

describe('searching the list', () => {
  it('shows the store copies of the hits, follows a save, and asks for full records only for unknown hits', async () => {
    vi.useFakeTimers();
    const list = catalogue();
    backend.call.mockReset();
    backend.call.mockImplementation(async (method: string, text?: string) => {
      if (method === 'GetSpotTable') return answerTable(list);
      if (method === 'SearchSpotIDs') return text === 'neu' ? [3, 99] : [4, 2];
      if (method === 'SearchSpots') return [{ id: 99, codename: 'Neu', latitude: 0, longitude: 0 }];
      return null;
    });
    await spotsStore.loadSpots();
    const app = mount(Sidebar, { target: document.body });
    try {
      listState.search = 'b';
      flushSync();
      await vi.advanceTimersByTimeAsync(200);
      expect(backend.call).toHaveBeenCalledWith('SearchSpotIDs', 'b', { status: '', category: '', danger_level: '', center_lat: 0, center_lon: 0, radius_km: 0 });
      expect(listState.result).toEqual([list[3], list[1]]);
      expect(listState.result![0]).toBe(spotsStore.getSpots()[3]);

      // a save replaces the record in the store: the shown hit follows
      backend.call.mockImplementation(async (method: string, arg?: unknown) => {
        if (method === 'GetSpotByID') return { ...list[arg === 4 ? 3 : 0], real_name: 'Phoenix' };
        if (method === 'GetSpotTable') return answerTable(new Promise(() => {}));
        if (method === 'SearchSpotIDs') return [3, 99];
        if (method === 'SearchSpots') return [{ id: 99, codename: 'Neu', latitude: 0, longitude: 0 }];
        return null;
      });
      await spotsStore.saveSpot(list[3]);
      flushSync();
      expect(listState.result![0].real_name).toBe('Phoenix');

      listState.search = 'neu';
      flushSync();
      await vi.advanceTimersByTimeAsync(200);
      expect(listState.result).toEqual([{ id: 99, codename: 'Neu', latitude: 0, longitude: 0 }]);
    } finally {
      unmount(app);
      listState.reset();
      vi.useRealTimers();
    }
  });

  it('asks again after a pan only when a radius is set, then from the new centre', async () => {
    vi.useFakeTimers();
    backend.call.mockReset();
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'GetSpotTable') return answerTable(catalogue());
      if (method === 'SearchSpotIDs') return [2];
      return null;
    });
    await spotsStore.loadSpots();
    const app = mount(Sidebar, { target: document.body });
    const searches = () => backend.call.mock.calls.filter(([m]) => m === 'SearchSpotIDs').map(([, text, body]) => [text, body.center_lat, body.center_lon, body.radius_km]);
    const settle = async () => {
      flushSync();
      await vi.advanceTimersByTimeAsync(200);
    };
    try {
      listState.search = 'b';
      await settle();
      spotsStore.setMapCenter(51.6, 7.2);
      await settle();
      expect(searches()).toEqual([['b', 0, 0, 0]]);
      listState.radius = 5;
      await settle();
      spotsStore.setMapCenter(51.7, 7.3);
      await settle();
      expect(searches()).toEqual([['b', 0, 0, 0], ['b', 51.6, 7.2, 5], ['b', 51.7, 7.3, 5]]);
    } finally {
      unmount(app);
      listState.reset();
      vi.useRealTimers();
    }
  });
});
