// The import preview as the backend answers it, and the choice the user makes in it.
// A place with an existing spot within 50 m is probably one the user already has: it starts
// unselected, and "select all" includes it only on purpose.

export interface ImportDuplicate {
  id: number;
  codename: string;
  distance_m: number;
}

export interface ImportItem {
  index: number; // position in the file; what the import's indices name
  name: string;
  latitude: number;
  longitude: number;
  notes: string;
  source_file: string;
  tags: { key: string; value: string }[] | null;
  duplicate: ImportDuplicate | null;
}

export interface ImportPreview {
  file_name: string;
  items: ImportItem[] | null;
  duplicates: number;
}

/** The places to import at first: every one without a likely duplicate. */
export function initialSelection(items: readonly ImportItem[]): Set<number> {
  const sel = new Set<number>();
  for (const it of items) if (!it.duplicate) sel.add(it.index);
  return sel;
}

export function toggled(sel: ReadonlySet<number>, index: number): Set<number> {
  const next = new Set(sel);
  if (next.has(index)) next.delete(index);
  else next.add(index);
  return next;
}

export type AllState = 'all' | 'none' | 'some';

/** What the select-all box shows: checked, empty or in between. */
export function allState(items: readonly ImportItem[], sel: ReadonlySet<number>): AllState {
  let n = 0;
  for (const it of items) if (sel.has(it.index)) n++;
  if (n === 0) return 'none';
  return n === items.length ? 'all' : 'some';
}

/** Select all, duplicates included; from "all" back to nothing. */
export function toggledAll(items: readonly ImportItem[], sel: ReadonlySet<number>): Set<number> {
  if (items.length > 0 && allState(items, sel) === 'all') return new Set();
  return new Set(items.map((it) => it.index));
}

/** The chosen indices in file order, each once; only indices the preview holds. */
export function chosenIndices(items: readonly ImportItem[], sel: ReadonlySet<number>): number[] {
  return items.filter((it) => sel.has(it.index)).map((it) => it.index);
}

/** Chosen places that have a likely duplicate (the user picked them anyway). */
export function chosenDuplicates(items: readonly ImportItem[], sel: ReadonlySet<number>): number {
  let n = 0;
  for (const it of items) if (it.duplicate && sel.has(it.index)) n++;
  return n;
}

export const placesText = (n: number) => `${n.toLocaleString('de-DE')} ${n === 1 ? 'Ort' : 'Orte'}`;

/** The summary toast after an import: headline and detail line. */
export function summary(fileName: string, created: number, total: number, skippedDuplicates: number): [string, string] {
  const parts = [`aus „${fileName}“`];
  const left = total - created;
  if (left > 0) {
    const dup = Math.min(skippedDuplicates, left);
    parts.push(dup > 0 ? `${left} nicht übernommen, davon ${dup} mögliche Doppelte` : `${left} nicht übernommen`);
  }
  return [`${placesText(created)} importiert.`, parts.join(' · ')];
}

export const IMPORT_EXTENSIONS = ['gpx', 'kml', 'kmz', 'geojson', 'json', 'csv', 'txt'];

/** Whether a file's name has one of the kinds the import reads. */
export function isImportFile(name: string): boolean {
  const dot = name.lastIndexOf('.');
  return dot > 0 && IMPORT_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

/** "51.43012, 6.88123" for the table. */
export const positionText = (it: ImportItem) => `${it.latitude.toFixed(5)}, ${it.longitude.toFixed(5)}`;

/** "23 m" for a duplicate's distance. */
export const distanceText = (m: number) => `${Math.round(m)} m`;
