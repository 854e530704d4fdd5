// The catalogue arrives as a table (column names once, one row of values per spot): half
// the bytes of a list of objects, and half the parsing. Here it becomes the records again.

import type { Spot } from './types';

export interface SpotTable {
  columns: string[];
  rows: unknown[][];
}

const SHAPE = 'Die Spot-Liste hat eine unerwartete Form.';

/** The table's records; an answer of another shape is an error, never a half list. */
export function spotsFromTable(table: SpotTable | null | undefined): Spot[] {
  if (table == null) return [];
  const { columns, rows } = table as Partial<SpotTable>;
  if (!Array.isArray(columns) || !Array.isArray(rows) || !columns.every((c) => typeof c === 'string')) {
    throw new Error(SHAPE);
  }
  const width = columns.length;
  for (const row of rows) if (!Array.isArray(row) || row.length !== width) throw new Error(SHAPE);
  // The program's sixteen columns go into one object literal, so every record has the same
  // shape from the start: filling them in by name took 100-200 ms for 50,000 records, the
  // literal 15-40 ms. A column not sent reads as undefined; unknown ones are added by name.
  const at = (name: string) => {
    const i = columns.indexOf(name);
    return i < 0 ? width : i; // rows[r][width] is undefined
  };
  const [ac, ca, cg, co, cr, da, hi, id, la, lo, no, ow, re, st, su, up] = [
    'accessibility', 'cadastral_id', 'category', 'codename', 'created_at', 'danger_level', 'history_chronicle',
    'id', 'latitude', 'longitude', 'notes_markdown', 'owner_info', 'real_name', 'status', 'sub_status', 'updated_at',
  ].map(at);
  const known = new Set([ac, ca, cg, co, cr, da, hi, id, la, lo, no, ow, re, st, su, up]);
  const others = columns.map((_, i) => i).filter((i) => !known.has(i));
  const spots = new Array<Spot>(rows.length);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r] as never[];
    const spot = {
      accessibility: row[ac], cadastral_id: row[ca], category: row[cg], codename: row[co], created_at: row[cr],
      danger_level: row[da], history_chronicle: row[hi], id: row[id], latitude: row[la], longitude: row[lo],
      notes_markdown: row[no], owner_info: row[ow], real_name: row[re], status: row[st], sub_status: row[su],
      updated_at: row[up],
    } as Spot & Record<string, unknown>;
    for (const i of others) spot[columns[i]] = row[i];
    spots[r] = spot;
  }
  return spots;
}

/** The table the program would send for these records (the sample data, tests). */
export function tableOf(spots: readonly Spot[] | null | undefined): SpotTable {
  const columns = [...new Set((spots ?? []).flatMap((s) => Object.keys(s)))].sort();
  return { columns, rows: (spots ?? []).map((s) => columns.map((c) => (s as unknown as Record<string, unknown>)[c])) };
}
