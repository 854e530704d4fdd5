import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

const calls: [string, unknown[]][] = [];
const answers = new Map<string, (args: unknown[]) => unknown>();
vi.mock('../src/lib/bridge', () => ({
  call: vi.fn(async (method: string, ...args: unknown[]) => {
    calls.push([method, args]);
    const a = answers.get(method);
    return a ? a(args) : null;
  }),
  uploadFiles: vi.fn(async (files: File[]) => files.map((f) => `/data/uploads/x/${f.name}`)),
  onEvent: () => () => {},
  isSampleMode: () => false,
}));

import ImportDialog from '../src/components/import/ImportDialog.svelte';
import {
  allState,
  chosenIndices,
  initialSelection,
  isImportFile,
  summary,
  toggled,
  toggledAll,
  type ImportItem,
} from '../src/components/import/importpreview';
import { importState } from '../src/components/import/importstate.svelte';
import { toastStore } from '../src/lib/toasts.svelte';

const item = (index: number, dup = false): ImportItem => ({
  index,
  name: `Ort ${index}`,
  latitude: 51 + index / 1000,
  longitude: 7,
  notes: '',
  source_file: 'orte.kml',
  tags: null,
  duplicate: dup ? { id: 90 + index, codename: `Alt ${index}`, distance_m: 23.4 } : null,
});

describe('import selection', () => {
  const items = [item(0), item(1, true), item(2), item(3, true)];

  it('starts with every place that has no likely duplicate', () => {
    expect([...initialSelection(items)].sort()).toEqual([0, 2]);
    expect(allState(items, initialSelection(items))).toBe('some');
    expect(initialSelection([])).toEqual(new Set());
  });

  it('select all takes the duplicates too, and clears from all', () => {
    const cases: [number[], number[]][] = [
      [[], [0, 1, 2, 3]],
      [[0, 2], [0, 1, 2, 3]],
      [[0, 1, 2, 3], []],
    ];
    for (const [from, to] of cases) expect(chosenIndices(items, toggledAll(items, new Set(from)))).toEqual(to);
    expect(toggledAll([], new Set()).size).toBe(0);
  });

  it('sends the chosen indices in file order, only those the preview holds', () => {
    let sel = initialSelection(items);
    sel = toggled(sel, 3);
    sel = toggled(sel, 0);
    sel.add(42); // not in the file
    expect(chosenIndices(items, sel)).toEqual([2, 3]);
    expect(allState(items, new Set())).toBe('none');
  });

  it('recognises the file kinds the import reads', () => {
    const cases: [string, boolean][] = [
      ['orte.KML', true], ['a.kmz', true], ['b.gpx', true], ['c.geojson', true], ['d.csv', true],
      ['foto.jpg', false], ['kml', false], ['.gpx', false], ['archiv.gpx.zip', false],
    ];
    for (const [name, want] of cases) expect(isImportFile(name), name).toBe(want);
  });

  it('sums up what was imported and what was left out', () => {
    expect(summary('orte.kml', 3, 3, 0)).toEqual(['3 Orte importiert.', 'aus „orte.kml“']);
    expect(summary('orte.kml', 1, 4, 2)).toEqual(['1 Ort importiert.', 'aus „orte.kml“ · 3 nicht übernommen, davon 2 mögliche Doppelte']);
    expect(summary('x.gpx', 12000, 12001, 0)[0]).toBe('12.000 Orte importiert.');
  });
});

describe('import dialog', () => {
  let app: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    calls.length = 0;
    answers.clear();
    answers.set('PreviewImport', () => ({
      file_name: 'orte.kml',
      duplicates: 1,
      items: [item(0), item(1, true), { ...item(2), name: '<img src=x onerror=alert(1)>' }],
    }));
    answers.set('ImportSpots', (args) => ((args[1] as { indices: number[] }).indices.map((i) => 100 + i)));
    app = mount(ImportDialog, { target: document.body });
  });
  afterEach(() => {
    importState.cancel();
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = '';
    for (const t of toastStore.toasts) toastStore.dismissToast(t.id);
  });

  const rows = () => [...document.querySelectorAll<HTMLElement>('[data-testid=import-row]')];
  const box = (row: HTMLElement) => row.querySelector<HTMLInputElement>('input[type=checkbox]')!;

  it('shows the places with the duplicate unselected and imports the choice', async () => {
    await importState.open('/home/u/orte.kml');
    flushSync();
    expect(calls[0]).toEqual(['PreviewImport', ['/home/u/orte.kml', false]]);
    const r = rows();
    expect(r).toHaveLength(3);
    expect(r.map((x) => box(x).checked)).toEqual([true, false, true]);
    expect(r[1].textContent).toContain('Alt 1');
    expect(r[1].textContent).toContain('23 m');
    // Names from the file are text, never markup.
    expect(r[2].querySelector('img')).toBeNull();
    expect(r[2].textContent).toContain('<img src=x onerror=alert(1)>');

    const all = document.querySelector<HTMLInputElement>('input[aria-label="Alle auswählen"]')!;
    expect(all.indeterminate).toBe(true);
    all.click();
    flushSync();
    expect(rows().map((x) => box(x).checked)).toEqual([true, true, true]);
    box(rows()[0]).click();
    flushSync();
    expect(document.querySelector('[data-testid=import-chosen]')!.textContent).toContain('2 Orte ausgewählt, davon 1 mögliche Doppelte');

    importState.category = 'Military';
    importState.status = 'Researched';
    await importState.run();
    flushSync();
    const sent = calls.find(([m]) => m === 'ImportSpots')!;
    expect(sent[1]).toEqual(['/home/u/orte.kml', { indices: [1, 2], category: 'Military', status: 'Researched', routes_and_tracks: false }]);
    expect(calls.at(-1)![0]).toBe('GetSpotTable'); // the list is reloaded
    expect(document.querySelector('[data-testid=import-preview]')).toBeNull();
    const toast = toastStore.toasts.at(-1)!;
    expect([toast.kind, toast.message, toast.detail]).toEqual(['success', '2 Orte importiert.', 'aus „orte.kml“ · 1 nicht übernommen']);
  });

  it('keeps the preview open when the import fails, and reads no file it cannot take', async () => {
    answers.set('ImportSpots', () => {
      throw new Error('Import abgebrochen bei „Ort 0“, nichts wurde importiert');
    });
    await importState.open('/home/u/orte.kml');
    await importState.run();
    flushSync();
    expect(document.querySelector('[data-testid=import-preview]')).not.toBeNull();
    expect(toastStore.toasts.at(-1)!.detail).toContain('nichts wurde importiert');
    importState.cancel();
    flushSync();

    calls.length = 0;
    const drop = (name: string) => {
      const ev = new Event('drop', { cancelable: true }) as DragEvent;
      Object.defineProperty(ev, 'dataTransfer', { value: { files: [new File(['x'], name)] } });
      window.dispatchEvent(ev);
      return ev;
    };
    expect(drop('foto.jpg').defaultPrevented).toBe(false); // left to the gallery
    expect(calls).toEqual([]);
    expect(drop('orte.kml').defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(calls.map(([m]) => m)).toEqual(['PreviewImport']));
    expect(calls[0][1]).toEqual(['/data/uploads/x/orte.kml', false]);
  });
});
