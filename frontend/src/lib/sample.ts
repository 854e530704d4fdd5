// Built-in sample data for a page opened without the program behind it. Reads answer from
// here; everything that needs the desktop is refused with the notice below.

import { tableOf } from './spottable';
import type { Spot, Tour } from './types';

export const DESKTOP_ONLY = 'Diese Funktion ist nur in der Desktop-App verfügbar.';

/** Refusal of an action that needs the program behind the page. */
export class DesktopOnlyError extends Error {
  constructor() {
    super(DESKTOP_ONLY);
  }
}

const spots: Spot[] = [
  { id: 1, codename: 'Eisenwerk-Nord', real_name: '', latitude: 51.4391, longitude: 6.8712, category: 'Industrial', status: 'Researched', danger_level: 'Medium', accessibility: 'Difficult', notes_markdown: '', history_chronicle: '', sub_status: 'In Research', updated_at: '2026-05-02T10:00:00Z' },
  { id: 2, codename: 'Heilstätte-Ost', real_name: '', latitude: 51.4248, longitude: 6.9023, category: 'Hospital', status: 'Unexplored', danger_level: 'High', accessibility: 'Locked', notes_markdown: '', history_chronicle: '', updated_at: '2026-04-11T10:00:00Z' },
  { id: 3, codename: 'Bunker-West', real_name: '', latitude: 51.4312, longitude: 6.8511, category: 'Military', status: 'Visited', danger_level: 'Low', accessibility: 'Open', notes_markdown: '', history_chronicle: '', updated_at: '2026-06-01T10:00:00Z' },
];
const tours: Tour[] = [{ id: 1, title: 'Ruhrgebiet Rundgang', planned_date: '2026-07-04', description: '' }];

export async function sampleCall(method: string, args: unknown[]): Promise<unknown> {
  switch (method) {
    case 'IsAppLocked':
    case 'IsLockEnabled':
    case 'IsClipboardMonitorEnabled':
      return false;
    case 'GetAppVersion':
      return 'dev';
    case 'GetSpotTable':
      return tableOf(spots);
    case 'GetAllTours':
      return tours.map((t) => ({ ...t }));
    case 'GetTourByID':
      return { ...tours[0], spots: spots.slice(0, 2) };
    case 'GetTourSpotCounts':
      return { 1: 2 };
    case 'SearchSpots': {
      const q = String(args[0] ?? '').toLowerCase();
      return spots.filter((s) => s.codename.toLowerCase().includes(q));
    }
    case 'SearchSpotIDs': {
      const q = String(args[0] ?? '').toLowerCase();
      return spots.filter((s) => s.codename.toLowerCase().includes(q)).map((s) => s.id);
    }
    case 'GetMediaForSpot':
    case 'GetSourcesForSpot':
    case 'GetWaypointsForSpot':
    case 'GetRegisteredUIComponents':
      return null;
    default:
      throw new DesktopOnlyError();
  }
}
