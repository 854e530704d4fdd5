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
