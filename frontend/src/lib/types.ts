// Records exchanged with the backend, keys exactly as the backend writes them.

export interface Spot {
  id?: number;
  codename: string;
  real_name?: string;
  latitude: number;
  longitude: number;
  category?: string;
  status?: string;
  danger_level?: string;
  accessibility?: string;
  notes_markdown?: string;
  history_chronicle?: string;
  sub_status?: string;
  owner_info?: string;
  cadastral_id?: string;
  created_at?: string;
  updated_at?: string;
}

/**
 * Where a list differs from the one before it only by records replaced in place, as after
 * a save: their positions (empty when none), or null for any other change or more than
 * `max` replacements.
 */
export function replacedAt(before: Spot[], after: Spot[], max: number): number[] | null {
  if (before.length !== after.length) return null;
  const changed: number[] = [];
  for (let i = 0; i < after.length; i++) {
    if (before[i] === after[i]) continue;
    if (before[i].id === undefined || before[i].id !== after[i].id || changed.length >= max) return null;
    changed.push(i);
  }
  return changed;
}

/**
 * A lookup of records by ID (the first of equal IDs wins). IDs as SQLite hands them out lie
 * close together: an array indexed by ID is then built and read several times faster than
 * a Map (50,000 spots in Chromium: 1-2 ms against 3-9 to build); IDs far apart go to a Map.
 */
export function indexById(spots: readonly Spot[]): (id: number) => Spot | undefined {
  let top = 0;
  for (const s of spots) {
    const id = s.id;
    if (id === undefined || !Number.isSafeInteger(id) || id < 0) {
      top = -1;
      break;
    }
    if (id > top) top = id;
  }
  if (top >= 0 && top <= 4 * spots.length + 1024) {
    // Grown by push, so that it stays a packed array whatever order the IDs come in: new
    // Array(n).fill() took 4-22 ms in Chromium at 50,000, the pushes 1-2.
    const by: (Spot | undefined)[] = [];
    for (let i = 0; i <= top; i++) by.push(undefined);
    for (const s of spots) by[s.id!] ??= s;
    // any other number (negative, fractional, past the end) names no element: undefined
    return (id) => by[id];
  }
  const map = new Map<number, Spot>();
  for (const s of spots) if (s.id !== undefined && !map.has(s.id)) map.set(s.id, s);
  return (id) => map.get(id);
}

export interface Tour {
  id?: number;
  title: string;
  planned_date?: string;
  description?: string;
  created_at?: string;
  updated_at?: string;
  spots?: Spot[];
}

export interface Media {
  id: number;
  spot_id: number;
  file_path: string;
  media_type: string;
}

export interface SpotSource {
  id: number;
  spot_id: number;
  source_type: string;
  source_title: string;
  source_date: string;
  findings_summary: string;
  url: string;
}

export interface SpotWaypoint {
  id: number;
  spot_id: number;
  wp_type: string;
  latitude: number;
  longitude: number;
  description: string;
}

export interface SearchFilters {
  status: string;
  category: string;
  danger_level: string;
  center_lat: number;
  center_lon: number;
  radius_km: number;
}

export interface CadastreInfo {
  parcel_id?: string;
  flur_number?: string;
  district?: string;
  house_number?: string;
  empty?: boolean;
}

export interface UIComponent {
  id: string;
  pluginName: string;
  mountPoint: string;
  label: string;
  icon: string;
  html: string;
}

export interface MapBases {
  nrw_wms_base: string;
  osm_tile_base: string;
  carto_base: string;
}

export const DEFAULT_CENTER = { lat: 51.43, lon: 6.88 } as const;

export const CATEGORIES = ['Industrial', 'Military', 'Hospital', 'Residential', 'Other'] as const;
export const STATUSES = ['Unexplored', 'Researched', 'Visited', 'Demolished'] as const;
export const DANGER_LEVELS = ['Low', 'Medium', 'High'] as const;
export const ACCESSIBILITIES = ['Open', 'Difficult', 'Locked', 'Unknown'] as const;
