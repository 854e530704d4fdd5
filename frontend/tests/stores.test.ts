import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({ call: vi.fn() }));
vi.mock('../src/lib/bridge', () => ({ call: backend.call, onEvent: () => () => {}, isSampleMode: () => false }));

import { toastStore } from '../src/lib/toasts.svelte';
import { spotsStore } from '../src/lib/spots.svelte';
import { toursStore } from '../src/lib/tours.svelte';
import { answerTable } from './support/table';

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    toastStore.dismissAll();
    vi.useRealTimers();
  });

  it('keeps errors until closed and dismisses the others after their durations', () => {
    const error = toastStore.showToast('error', 'e');
    toastStore.showToast('warning', 'w');
    toastStore.showToast('success', 's');
    toastStore.showToast('info', 'i');
    const kinds = () => toastStore.toasts.map((t) => t.kind);
    vi.advanceTimersByTime(3499);
    expect(kinds()).toEqual(['error', 'warning', 'success', 'info']);
    vi.advanceTimersByTime(1);
    expect(kinds()).toEqual(['error', 'warning', 'info']);
    vi.advanceTimersByTime(1500);
    expect(kinds()).toEqual(['error', 'warning']);
    vi.advanceTimersByTime(3000);
    expect(kinds()).toEqual(['error']);
    vi.advanceTimersByTime(600_000);
    expect(kinds()).toEqual(['error']);
    toastStore.dismissToast(error);
    expect(kinds()).toEqual([]);
  });

  it('numbers toasts upwards and puts the error text in the detail', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const a = toastStore.showError('Spot konnte nicht gespeichert werden.', new Error('failed to insert spot: x'));
    const b = toastStore.showToast('info', 'zwei', null, 0);
    expect(b).toBe(a + 1);
    expect(toastStore.toasts[0]).toMatchObject({ kind: 'error', detail: 'failed to insert spot: x', duration: 0 });
  });
});

describe('spotsStore', () => {
  beforeEach(() => {
    backend.call.mockReset();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    toastStore.dismissAll();
  });

  it('opens the editor on a new spot with the defaults', () => {
    spotsStore.openEditor(null);
    expect(spotsStore.getEditingSpot()).toEqual({
      codename: '', real_name: '', notes_markdown: '', history_chronicle: '', latitude: 51.43, longitude: 6.88,
      category: 'Industrial', status: 'Unexplored', danger_level: 'Low', accessibility: 'Unknown',
    });
    spotsStore.closeEditor();
    expect(spotsStore.isEditorOpen()).toBe(false);
  });

  it('selects the saved spot by its id even when another has the same codename', async () => {
    const twin = { id: 1, codename: 'Zeche', latitude: 1, longitude: 1 };
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'CreateSpot') return 2;
      if (method === 'GetSpotTable') return answerTable([twin, { id: 2, codename: 'Zeche', latitude: 2, longitude: 2 }]);
      throw new Error(method);
    });
    await spotsStore.saveSpot({ codename: 'Zeche', latitude: 2, longitude: 2 });
    expect(spotsStore.getSelectedSpot()?.id).toBe(2);
    expect(backend.call).toHaveBeenCalledWith('CreateSpot', { codename: 'Zeche', latitude: 2, longitude: 2 });
  });

  it('reports a failed save and passes it on; a failed load keeps the list', async () => {
    backend.call.mockImplementation(async (method: string) => {
      if (method === 'GetSpotTable') return answerTable([{ id: 5, codename: 'A', latitude: 0, longitude: 0 }]);
      throw new Error('failed to update spot: locked');
    });
    await spotsStore.loadSpots();
    await expect(spotsStore.saveSpot({ id: 5, codename: 'A', latitude: 0, longitude: 0 })).rejects.toThrow('locked');
    expect(toastStore.toasts.at(-1)).toMatchObject({ message: 'Spot konnte nicht gespeichert werden.', detail: 'failed to update spot: locked' });

    backend.call.mockRejectedValue(new Error('down'));
    await spotsStore.loadSpots();
    expect(spotsStore.getSpots().map((s) => s.id)).toEqual([5]);
    expect(toastStore.toasts.at(-1)?.message).toBe('Spots konnten nicht geladen werden.');
  });

  it('builds the records from the table the program sends; a table of another shape keeps the list', async () => {
    backend.call.mockResolvedValue({
      columns: ['codename', 'id', 'zusatz', 'latitude', 'longitude', 'real_name', 'status', 'art'],
      values: [['Zeche', 'Bunker'], [1, 2], ['x', null], [51.5, 51.1], [7.2, 6.9], ['<b>Fett</b>', ''],
        { index: [1, 1], keys: ['Visited', 'Researched'] }, { index: [0, 0], keys: ['<i>k</i>'] }],
    });
    await spotsStore.loadSpots();
    expect(backend.call).toHaveBeenLastCalledWith('GetSpotTable');
    // a column the page does not know is kept, a keyed one too; one the answer lacks reads as undefined
    expect(spotsStore.getSpots()).toEqual([
      { codename: 'Zeche', id: 1, zusatz: 'x', latitude: 51.5, longitude: 7.2, real_name: '<b>Fett</b>', status: 'Researched', art: '<i>k</i>' },
      { codename: 'Bunker', id: 2, zusatz: null, latitude: 51.1, longitude: 6.9, real_name: '', status: 'Researched', art: '<i>k</i>' },
    ]);
    expect(spotsStore.getSpots()[0].category).toBeUndefined();
    for (const odd of [
      [{ id: 3 }],
      { columns: 'id', values: [] },
      { columns: ['id', 7], values: [[1], [2]] },
      { columns: ['id', 'codename'], values: [[4, 5], ['A']] },
      { columns: ['id', 'codename'], values: [[4, 5]] },
      { columns: ['id'], values: [{ 0: 6, length: 1 }] },
      { columns: ['id'], rows: [[6]] },
      // keyed columns: a position outside the keys, not a whole number, a count of its own, parts missing
      { columns: ['id', 'status'], values: [[4, 5], { index: [0, 1], keys: ['Visited'] }] },
      { columns: ['id', 'status'], values: [[4, 5], { index: [0, -1], keys: ['Visited', 'X'] }] },
      { columns: ['id', 'status'], values: [[4, 5], { index: [0, 0.5], keys: ['Visited', 'X'] }] },
      { columns: ['id', 'status'], values: [[4, 5], { index: ['0', 0], keys: ['Visited'] }] },
      { columns: ['id', 'status'], values: [[4, 5], { index: [0], keys: ['Visited'] }] },
      { columns: ['id', 'status'], values: [[4, 5], { index: [0, 0] }] },
      { columns: ['id', 'status'], values: [[4, 5], { keys: ['Visited'] }] },
      { columns: ['id', 'status'], values: [[4, 5], null] },
    ]) {
      backend.call.mockResolvedValue(odd);
      expect(await spotsStore.loadSpots()).toBe(false);
      expect(spotsStore.getSpots().map((s) => s.id)).toEqual([1, 2]);
      expect(toastStore.toasts.at(-1)).toMatchObject({ message: 'Spots konnten nicht geladen werden.', detail: 'Die Spot-Liste hat eine unerwartete Form.' });
    }
    backend.call.mockResolvedValue(null);
    await spotsStore.loadSpots();
    expect(spotsStore.getSpots()).toEqual([]);
  });

  it('clears the selection when the selected spot is deleted; an absent list counts as empty', async () => {
    spotsStore.selectSpot({ id: 9, codename: 'X', latitude: 0, longitude: 0 });
    backend.call.mockImplementation(async (method: string) => (method === 'DeleteSpot' ? null : null));
    await spotsStore.deleteSpot(9);
    expect(spotsStore.getSelectedSpot()).toBeNull();
    expect(spotsStore.getSpots()).toEqual([]);
    expect(backend.call).toHaveBeenCalledWith('DeleteSpot', 9);
  });

  it('switches to the settings view with the tab', () => {
    spotsStore.setSettingsTab('security');
    expect([spotsStore.getViewMode(), spotsStore.getSettingsTab()]).toEqual(['settings', 'security']);
    spotsStore.setViewMode('spots');
  });
});

describe('toursStore', () => {
  it('opens a new tour planned for today (UTC)', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-06-15T23:30:00-03:00'));
    toursStore.openTourEditor(null);
    expect(toursStore.getEditingTour()).toEqual({ title: '', description: '', spots: [], planned_date: '2026-06-16' });
    vi.useRealTimers();
  });
});

describe('without the program', () => {
  it('shows a refused desktop action once, as a notice', async () => {
    const { DesktopOnlyError } = await import('../src/lib/sample');
    toastStore.dismissAll();
    toastStore.showError('Spot konnte nicht gespeichert werden.', new DesktopOnlyError());
    toastStore.showError('Lost Place konnte nicht gespeichert werden.', new DesktopOnlyError());
    expect(toastStore.toasts.map((t) => [t.kind, t.message])).toEqual([['info', 'Diese Funktion ist nur in der Desktop-App verfügbar.']]);
    toastStore.dismissAll();
  });
});
