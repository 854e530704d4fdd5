// The catalogue arrives as a table (column names once, one row of values per spot): half
// the bytes of a list of objects, and half the parsing. Here it becomes the records again.

import type { Spot } from './types';

export interface SpotTable {
  columns: string[];
  rows: unknown[][];
}

/** The table's records; an answer of another shape is an error, never a half list. */
export function spotsFromTable(table: SpotTable | null | undefined): Spot[] {
  if (table == null) return [];
  const { columns, rows } = table as Partial<SpotTable>;
  if (!Array.isArray(columns) || !Array.isArray(rows) || !columns.every((c) => typeof c === 'string')) {
    throw new Error('Die Spot-Liste hat eine unerwartete Form.');
  }
  const width = columns.length;
  const spots = new Array<Spot>(rows.length);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    if (!Array.isArray(row) || row.length !== width) throw new Error('Die Spot-Liste hat eine unerwartete Form.');
    const spot: Record<string, unknown> = {};
    for (let c = 0; c < width; c++) spot[columns[c]] = row[c];
    spots[r] = spot as unknown as Spot;
  }
  return spots;
}

/** The table the program would send for these records (the sample data, tests). */
export function tableOf(spots: readonly Spot[] | null | undefined): SpotTable {
  const columns = [...new Set((spots ?? []).flatMap((s) => Object.keys(s)))].sort();
  return { columns, rows: (spots ?? []).map((s) => columns.map((c) => (s as unknown as Record<string, unknown>)[c])) };
}
