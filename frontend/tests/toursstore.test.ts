import { beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({ call: vi.fn() }));
vi.mock('../src/lib/bridge', () => ({ call: backend.call, onEvent: () => () => {}, isSampleMode: () => false }));

import { toastStore } from '../src/lib/toasts.svelte';
import { toursStore } from '../src/lib/tours.svelte';

type Answers = Record<string, unknown | ((...args: unknown[]) => unknown)>;
function answer(answers: Answers) {
  backend.call.mockImplementation(async (method: string, ...args: unknown[]) => {
    const a = answers[method];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? (a as (...x: unknown[]) => unknown)(...args) : (a ?? null);
  });
}
const calls = (method: string) => backend.call.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1));
const toasts = () => toastStore.toasts.map((t) => [t.kind, t.message, t.detail]);

beforeEach(() => {
  backend.call.mockReset();
  toastStore.dismissAll();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('toursStore', () => {
  it('carries the member count of every tour, 0 for tours without members', async () => {
    answer({ GetAllTours: [{ id: 1, title: 'A' }, { id: 2, title: 'B' }], GetTourSpotCounts: { 1: 3 } });
    await toursStore.loadTours();
    expect(toursStore.getSpotCount(1)).toBe(3);
    expect(toursStore.getSpotCount(2)).toBe(0);

    // a failed count read keeps the last counts and does not stop the list
    answer({ GetAllTours: [{ id: 1, title: 'A' }], GetTourSpotCounts: new Error('boom') });
    await toursStore.loadTours();
    expect(toursStore.getTours()).toHaveLength(1);
    expect(toursStore.getSpotCount(1)).toBe(3);
    expect(toasts()).toEqual([]);
  });

  it('writes the tour without its members and fetches counts again after a membership change', async () => {
    answer({ GetAllTours: [{ id: 4, title: 'T' }], GetTourByID: { id: 4, title: 'T', spots: [{ id: 9 }] }, GetTourSpotCounts: { 4: 1 } });
    await toursStore.saveTour({ id: 4, title: 'T', description: 'd', spots: [{ id: 9, codename: 'x', latitude: 1, longitude: 2 }] });
    expect(calls('UpdateTour')).toEqual([[{ id: 4, title: 'T', description: 'd' }]]);
    expect(toursStore.getSelectedTour()?.id).toBe(4);

    backend.call.mockClear();
    await toursStore.updateTourSpots(4, [9, 10]);
    expect(calls('UpdateTourSpots')).toEqual([[4, [9, 10]]]);
    expect(calls('GetTourSpotCounts')).toHaveLength(1);
    expect(calls('GetTourByID')).toEqual([[4]]);
  });

  it.each([
    ['cancelled', 'gpx', '', [], []],
    ['written', 'gpx', '/home/u/Downloads/ruhr_tour_1.gpx', [[7, '/home/u/Downloads/ruhr_tour_1.gpx']], [['success', 'GPX-Route exportiert.', '/home/u/Downloads/ruhr_tour_1.gpx']]],
    ['written as KML', 'kml', '/tmp/r.kml', [[7, '/tmp/r.kml']], [['success', 'KML-Route exportiert.', '/tmp/r.kml']]],
  ] as const)('export %s', async (_name, kind, path, exports, shown) => {
    answer({ SelectSaveFile: path });
    if (kind === 'gpx') await toursStore.exportTourToGPX(7, 'Ruhr  Tour 1');
    else await toursStore.exportTourToKML(7, 'Ruhr  Tour 1');
    expect(calls('SelectSaveFile')).toEqual([
      kind === 'gpx' ? ['GPX Route speichern', 'ruhr_tour_1.gpx', '*.gpx'] : ['Google Earth KML speichern', 'ruhr_tour_1.kml', '*.kml'],
    ]);
    expect(calls(kind === 'gpx' ? 'ExportTourToGPX' : 'ExportTourToKML')).toEqual(exports);
    expect(toasts()).toEqual(shown);
  });

  it('says so when an export fails', async () => {
    answer({ SelectSaveFile: '/tmp/r.kml', ExportTourToKML: new Error('failed to write KML file: permission denied') });
    await toursStore.exportTourToKML(7, 'x');
    expect(toasts()).toEqual([['error', 'KML-Export fehlgeschlagen.', 'failed to write KML file: permission denied']]);
  });
});
