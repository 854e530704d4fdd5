// The JSON data export: the lists the stores hold, in a fixed key order, as a file download.
import type { Spot, Tour } from './types';

/** The document as text, indented by two spaces; app and vendor come last. */
export function exportDocument(spots: readonly Spot[], tours: readonly Tour[], now: Date): string {
  return JSON.stringify({ spots, tours, exportedAt: now.toISOString(), app: 'Quorvel', vendor: 'Ostervane' }, null, 2);
}

/** Quorvel_Data_Export_YYYY-MM-DD.json with the UTC date. */
export const exportFileName = (now: Date) => `Quorvel_Data_Export_${now.toISOString().slice(0, 10)}.json`;

export function downloadExport(spots: readonly Spot[], tours: readonly Tour[], now = new Date()): void {
  const blob = new Blob([exportDocument(spots, tours, now)], { type: 'text/json;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = exportFileName(now);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export interface DeleteAllSteps {
  deleteSpot: (id: number) => Promise<unknown>;
  deleteTour: (id: number) => Promise<unknown>;
}

/** Every spot, then every tour, one after the other; the first failure ends the run. */
export async function deleteAll(spots: readonly Spot[], tours: readonly Tour[], steps: DeleteAllSteps, progress?: (done: number, total: number) => void): Promise<void> {
  const spotIds = spots.map((s) => s.id).filter((id): id is number => typeof id === 'number' && id > 0);
  const tourIds = tours.map((t) => t.id).filter((id): id is number => typeof id === 'number' && id > 0);
  const total = spotIds.length + tourIds.length;
  let done = 0;
  progress?.(done, total);
  for (const id of spotIds) {
    await steps.deleteSpot(id);
    progress?.(++done, total);
  }
  for (const id of tourIds) {
    await steps.deleteTour(id);
    progress?.(++done, total);
  }
}
