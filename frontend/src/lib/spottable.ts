// The catalogue arrives as a table (column names once, then per column the values of every
// spot, a column of a few repeated texts keyed): a third of the bytes of a list of objects
// and a fraction of the arrays to parse. Here it becomes the records again.

import type { Spot } from './types';

/** A column of a few repeated texts: each text once, and per spot its position in `keys`. */
export interface KeyedColumn {
  index: number[];
  keys: unknown[];
}

export interface SpotTable {
  columns: string[];
  values: (unknown[] | KeyedColumn)[];
}

const SHAPE = 'Die Spot-Liste hat eine unerwartete Form.';

// The program's columns, in the order of the object literal below.
const COLUMNS = [
  'accessibility', 'cadastral_id', 'category', 'codename', 'created_at', 'danger_level', 'history_chronicle',
  'id', 'latitude', 'longitude', 'notes_markdown', 'owner_info', 'real_name', 'status', 'sub_status', 'updated_at',
];

/** The table's records; an answer of another shape is an error, never a half list. */
export function spotsFromTable(table: SpotTable | null | undefined): Spot[] {
  if (table == null) return [];
  const { columns, values } = table as Partial<SpotTable>;
  if (!Array.isArray(columns) || !Array.isArray(values) || !columns.every((c) => typeof c === 'string')) {
    throw new Error(SHAPE);
  }
  if (values.length !== columns.length) throw new Error(SHAPE);
  const expanded = values.map(expand);
  const count = expanded.length ? expanded[0].length : 0;
  if (!expanded.every((v) => v.length === count)) throw new Error(SHAPE);
  // The program's sixteen columns go into one object literal, so every record has the same
  // shape from the start: filling them in by name took 100-200 ms for 50,000 records, the
  // literal 15-40 ms. A column not sent reads as undefined; unknown ones are added by name.
  const none: unknown[] = [];
  const [ac, ca, cg, co, cr, da, hi, id, la, lo, no, ow, re, st, su, up] = COLUMNS.map((name) => {
    const i = columns.indexOf(name);
    return i < 0 ? none : expanded[i];
  }) as never[][];
  const others = columns.map((_, i) => i).filter((i) => !COLUMNS.includes(columns[i]));
  const spots = new Array<Spot>(count);
  for (let r = 0; r < count; r++) {
    const spot = {
      accessibility: ac[r], cadastral_id: ca[r], category: cg[r], codename: co[r], created_at: cr[r],
      danger_level: da[r], history_chronicle: hi[r], id: id[r], latitude: la[r], longitude: lo[r],
      notes_markdown: no[r], owner_info: ow[r], real_name: re[r], status: st[r], sub_status: su[r],
      updated_at: up[r],
    } as Spot & Record<string, unknown>;
    for (const i of others) spot[columns[i]] = expanded[i][r];
    spots[r] = spot;
  }
  return spots;
}

// A column as one value per spot; a keyed column's positions must all name one of its keys.
function expand(column: unknown): unknown[] {
  if (Array.isArray(column)) return column;
  const { index, keys } = (column ?? {}) as Partial<KeyedColumn>;
  if (!Array.isArray(index) || !Array.isArray(keys)) throw new Error(SHAPE);
  const out = new Array<unknown>(index.length);
  for (let r = 0; r < index.length; r++) {
    const k = index[r];
    if (!Number.isInteger(k) || k < 0 || k >= keys.length) throw new Error(SHAPE);
    out[r] = keys[k];
  }
  return out;
}

/** The table the program would send for these records (the sample data, tests). */
export function tableOf(spots: readonly Spot[] | null | undefined): SpotTable {
  const list = (spots ?? []) as unknown as Record<string, unknown>[];
  const columns = [...new Set(list.flatMap((s) => Object.keys(s)))].sort();
  return { columns, values: columns.map((c) => list.map((s) => s[c])) };
}
