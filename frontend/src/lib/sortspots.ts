import { haversineKm } from './format';
import { indexById, replacedAt, type Spot } from './types';
import type { SortKey } from './liststate.svelte';

const collator = new Intl.Collator('de');
const time = (s: Spot) => {
  const t = s.updated_at ? Date.parse(s.updated_at) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
};
type Center = { lat: number; lon: number };

function comparator(key: SortKey, center: Center): (a: Spot, b: Spot) => number {
  if (key === 'name') return (a, b) => collator.compare(a.codename ?? '', b.codename ?? '');
  if (key === 'distance') {
    const d = new Map<Spot, number>();
    const dist = (s: Spot) => {
      let v = d.get(s);
      if (v === undefined) d.set(s, (v = haversineKm(center.lat, center.lon, s.latitude, s.longitude)));
      return v;
    };
    return (a, b) => dist(a) - dist(b);
  }
  return (a, b) => time(b) - time(a);
}

/** The list order: name, distance from the map centre (nearest first) or newest update first. */
export function sortSpots(spots: Spot[], key: SortKey, center: Center): Spot[] {
  return [...spots].sort(comparator(key, center));
}

// Whether a record keeps its place under the key (the fields the order reads are unchanged).
function samePlace(a: Spot, b: Spot, key: SortKey): boolean {
  if (key === 'name') return a.codename === b.codename;
  if (key === 'distance') return a.latitude === b.latitude && a.longitude === b.longitude;
  return a.updated_at === b.updated_at;
}

// Above this many moved records a fresh sort is as cheap as placing them one by one.
const MAX_MOVED = 32;

/**
 * sortSpots with memory: when the list changed in a few records only (a saved, created or
 * deleted spot), the last order is kept and only those records are placed again, so a save
 * in a catalogue of 50,000 spots does not sort it anew. The result is the order a fresh sort
 * gives, except that among records with equal keys a placed one goes after the others.
 */
export class SpotSorter {
  #last: { spots: Spot[]; key: SortKey; center: Center; out: Spot[] } | null = null;

  /**
   * within: an order of a larger list under the same key, holding these very records (the
   * catalogue's, for a search's hits); taking the hits out of it in that order spares
   * sorting thousands of hits anew.
   */
  sort(spots: Spot[], key: SortKey, center: Center, within: Spot[] | null = null): Spot[] {
    const last = this.#last;
    let out: Spot[] | null = null;
    if (last && this.#sameOrder(last, key, center)) {
      out = last.spots === spots ? last.out : (this.#patch(last.spots, last.out, spots, key, center) ?? this.#update(last.out, spots, key, center));
    }
    if (!out && within) out = pickOut(within, spots);
    out ??= sortSpots(spots, key, center);
    this.#last = { spots, key, center, out };
    return out;
  }

  /** The order last given for exactly this list under this key, without sorting; else null. */
  peek(spots: Spot[], key: SortKey, center: Center): Spot[] | null {
    const last = this.#last;
    return last && last.spots === spots && this.#sameOrder(last, key, center) ? last.out : null;
  }

  #sameOrder(last: { key: SortKey; center: Center }, key: SortKey, center: Center): boolean {
    return last.key === key && (key !== 'distance' || (last.center.lat === center.lat && last.center.lon === center.lon));
  }

  /** The same list with a few records replaced in place (a save): no index of the whole list. */
  #patch(before: Spot[], prevOut: Spot[], spots: Spot[], key: SortKey, center: Center): Spot[] | null {
    const changed = replacedAt(before, spots, MAX_MOVED);
    if (!changed) return null;
    const out = [...prevOut];
    const moved: Spot[] = [];
    for (const i of changed) {
      const at = out.indexOf(before[i]);
      if (at < 0) return null;
      if (samePlace(before[i], spots[i], key)) out[at] = spots[i];
      else {
        out.splice(at, 1);
        moved.push(spots[i]);
      }
    }
    place(out, moved, comparator(key, center));
    return out;
  }

  #update(prevOut: Spot[], spots: Spot[], key: SortKey, center: Center): Spot[] | null {
    if (Math.abs(spots.length - prevOut.length) > MAX_MOVED) return null;
    // Lookups by ID (indexById): with a Map and a Set, the reload after a save took 32 ms here
    // at 50,000 spots instead of 11.
    const byId = indexById(spots);
    for (const s of spots) if (s.id === undefined || byId(s.id) !== s) return null;
    const out: Spot[] = [];
    const moved: Spot[] = [];
    for (const old of prevOut) {
      const now = old.id === undefined ? undefined : byId(old.id);
      if (!now) continue; // deleted
      if (samePlace(old, now, key)) out.push(now);
      else moved.push(now);
      if (moved.length > MAX_MOVED) return null;
    }
    const before = indexById(prevOut);
    for (const s of spots) {
      if (before(s.id!)) continue;
      moved.push(s);
      if (moved.length > MAX_MOVED) return null;
    }
    if (out.length + moved.length !== spots.length) return null;
    place(out, moved, comparator(key, center));
    return out;
  }
}

/** The records of spots in the order they have in ordered; null unless it holds them all. */
function pickOut(ordered: Spot[], spots: Spot[]): Spot[] | null {
  // by ID: a Set of 50,000 records took 12 ms instead of 5
  const hit = indexById(spots);
  const out = ordered.filter((s) => s.id !== undefined && hit(s.id) === s);
  return out.length === spots.length ? out : null;
}

/** Inserts each record after the last one of out that does not sort behind it. */
function place(out: Spot[], moved: Spot[], cmp: (a: Spot, b: Spot) => number) {
  for (const s of moved) {
    let lo = 0;
    let hi = out.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (cmp(out[mid], s) <= 0) lo = mid + 1;
      else hi = mid;
    }
    out.splice(lo, 0, s);
  }
}
