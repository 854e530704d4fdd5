import { haversineKm } from './format';
import type { Spot } from './types';
import type { SortKey } from './liststate.svelte';

const collator = new Intl.Collator('de');
const time = (s: Spot) => {
  const t = s.updated_at ? Date.parse(s.updated_at) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
};

/** The list order: name, distance from the map centre (nearest first) or newest update first. */
export function sortSpots(spots: Spot[], key: SortKey, center: { lat: number; lon: number }): Spot[] {
  const list = [...spots];
  if (key === 'name') return list.sort((a, b) => collator.compare(a.codename ?? '', b.codename ?? ''));
  if (key === 'distance') {
    const d = new Map(list.map((s) => [s, haversineKm(center.lat, center.lon, s.latitude, s.longitude)]));
    return list.sort((a, b) => d.get(a)! - d.get(b)!);
  }
  return list.sort((a, b) => time(b) - time(a));
}
