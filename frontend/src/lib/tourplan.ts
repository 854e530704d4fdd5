// The tour plan: the page's document in a tour's description, and the planner's arithmetic.
//
// Stored as compact JSON, keys in this order:
//   general_description    text: the user's description and notes
//   global_transport_mode  "auto" | "transit" | "bicycle" | "walking": the default means of transport
//   legs                   per leg "<from spot id>-<to spot id>" → {transport_mode?, notes?}
// A leg belongs to a pair of spots, not to a position: entries of pairs that are no longer
// adjacent stay in the document and simply have no effect. A leg without keys is dropped.
// The GPX/KML export reads general_description from the same document.

import { formatDistance, haversineKm } from './format';
import type { Spot } from './types';

export type TransportMode = 'auto' | 'transit' | 'bicycle' | 'walking';

export interface LegSettings {
  transport_mode?: string;
  notes?: string;
}

export interface TourPlan {
  general_description: string;
  global_transport_mode: string;
  legs: Record<string, LegSettings>;
}

export const MODES: { value: TransportMode; editor: string; header: string; plain: string; symbol: string }[] = [
  { value: 'auto', editor: '🚗 Auto / Motorrad', header: '🚗 Auto', plain: 'Auto', symbol: '🚗' },
  { value: 'transit', editor: '🚌 Bus & Bahn / ÖPNV', header: '🚌 Bus & Bahn', plain: 'Bus & Bahn', symbol: '🚋' },
  { value: 'bicycle', editor: '🚲 Fahrrad', header: '🚲 Fahrrad', plain: 'Fahrrad', symbol: '🚲' },
  { value: 'walking', editor: '🥾 Zu Fuß', header: '🥾 Zu Fuß', plain: 'Zu Fuß', symbol: '👣' },
];

const modeOf = (value: string | undefined) => MODES.find((m) => m.value === value);
export const isMode = (value: unknown): value is TransportMode => typeof value === 'string' && !!modeOf(value);

/** Header and leg-option name; anything unknown reads as the car. */
export const headerName = (mode: string | undefined) => (modeOf(mode) ?? MODES[0]).header;
/** Plain name for "Standard (…)"; anything unknown is "Standard". */
export const plainName = (mode: string | undefined) => modeOf(mode)?.plain ?? 'Standard';
/** The leg box symbol: car, tram, bicycle or footprints. */
export const modeSymbol = (mode: string | undefined) => (modeOf(mode) ?? MODES[0]).symbol;

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * Reads a stored description. A document is recognised by a leading "{", valid JSON and a
 * general_description or global_transport_mode key; anything else is the general description
 * itself. A document whose general_description is not a text is kept whole as plain text, so
 * that nothing the user wrote is lost on the next write.
 */
export function readPlan(description: string | null | undefined): TourPlan {
  const text = description ?? '';
  const plain: TourPlan = { general_description: text, global_transport_mode: 'auto', legs: {} };
  if (!text.trim().startsWith('{')) return plain;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return plain;
  }
  if (!isPlainObject(doc) || !('general_description' in doc || 'global_transport_mode' in doc)) return plain;
  const general = doc.general_description ?? '';
  if (typeof general !== 'string') return plain;
  const mode = typeof doc.global_transport_mode === 'string' && doc.global_transport_mode ? doc.global_transport_mode : 'auto';
  const legs: Record<string, LegSettings> = {};
  if (isPlainObject(doc.legs)) {
    for (const [key, value] of Object.entries(doc.legs)) {
      if (!isPlainObject(value)) continue;
      const leg = cleanLeg(value);
      if (leg) legs[key] = leg;
    }
  }
  return { general_description: general, global_transport_mode: mode, legs };
}

// Keeps the two known keys in their order; null when nothing is left.
function cleanLeg(value: Record<string, unknown>): LegSettings | null {
  const leg: LegSettings = {};
  if (typeof value.transport_mode === 'string' && value.transport_mode) leg.transport_mode = value.transport_mode;
  if (typeof value.notes === 'string') leg.notes = value.notes;
  return leg.transport_mode === undefined && leg.notes === undefined ? null : leg;
}

/** The compact JSON that goes into the description. */
export function writePlan(plan: TourPlan): string {
  const legs: Record<string, LegSettings> = {};
  for (const [key, value] of Object.entries(plan.legs)) {
    const leg = cleanLeg(value as Record<string, unknown>);
    if (leg) legs[key] = leg;
  }
  return JSON.stringify({
    general_description: plan.general_description,
    global_transport_mode: plan.global_transport_mode,
    legs,
  });
}

export const legKey = (fromId: number | undefined, toId: number | undefined) => `${fromId}-${toId}`;

/** Sets ("auto" … "walking") or clears ("default") a leg's mode; an emptied leg disappears. */
export function withLegMode(plan: TourPlan, key: string, choice: string): TourPlan {
  const leg: LegSettings = { ...plan.legs[key] };
  if (choice === 'default') delete leg.transport_mode;
  else leg.transport_mode = choice;
  return withLeg(plan, key, leg);
}

/** A note that is blank after trimming removes the leg's notes; others are kept untrimmed. */
export function withLegNote(plan: TourPlan, key: string, text: string): TourPlan {
  const leg: LegSettings = { ...plan.legs[key] };
  if (text.trim()) leg.notes = text;
  else delete leg.notes;
  return withLeg(plan, key, leg);
}

function withLeg(plan: TourPlan, key: string, leg: LegSettings): TourPlan {
  const legs = { ...plan.legs };
  const ordered: LegSettings = {};
  if (leg.transport_mode !== undefined) ordered.transport_mode = leg.transport_mode;
  if (leg.notes !== undefined) ordered.notes = leg.notes;
  if (ordered.transport_mode === undefined && ordered.notes === undefined) delete legs[key];
  else legs[key] = ordered;
  return { ...plan, legs };
}

/** The leg's own mode, else the tour's default. */
export const effectiveMode = (plan: TourPlan, key: string) => plan.legs[key]?.transport_mode || plan.global_transport_mode;

export interface StartPoint {
  label: string;
  lat: number;
  lon: number;
}

export interface TourDistances {
  legs: number[]; // km, leg i from spot i to spot i+1
  approach: number | null; // km from the start point to the first spot
  total: number; // approach (0 without start) plus every leg
}

const hasPosition = (s: { latitude: number; longitude: number }) =>
  Number.isFinite(s.latitude) && Number.isFinite(s.longitude);

/** Straight-line distances of a route (great circle); no travel time is estimated. */
export function tourDistances(spots: Spot[], start: StartPoint | null): TourDistances {
  const legs: number[] = [];
  for (let i = 0; i + 1 < spots.length; i++) {
    const a = spots[i];
    const b = spots[i + 1];
    legs.push(hasPosition(a) && hasPosition(b) ? haversineKm(a.latitude, a.longitude, b.latitude, b.longitude) : 0);
  }
  let approach: number | null = null;
  if (start && spots.length > 0 && hasPosition(spots[0])) {
    approach = haversineKm(start.lat, start.lon, spots[0].latitude, spots[0].longitude);
  }
  const total = (approach ?? 0) + legs.reduce((sum, km) => sum + km, 0);
  return { legs, approach, total };
}

export { formatDistance };

/**
 * The file name offered when saving an export: the title in lower case with every run of
 * white space as one "_". Path separators and control characters become "_" too, so the
 * name cannot point into another folder; an empty title gives "tour".
 */
export function suggestedFileName(title: string, extension: 'gpx' | 'kml'): string {
  // eslint-disable-next-line no-control-regex
  const base = title.toLowerCase().replace(/\s+/g, '_').replace(/[/\\\u0000-\u001f\u007f]/g, '_');
  return `${base || 'tour'}.${extension}`;
}

/** The spot id a drag carried as plain text, or null when the text is not a whole number. */
export function droppedSpotId(text: string | null | undefined): number | null {
  const t = (text ?? '').trim();
  if (!/^\d{1,15}$/.test(t)) return null;
  const id = Number(t);
  return id > 0 ? id : null;
}

/** Takes the entry at `from` out and inserts it at `to` (the target's position). */
export function moveEntry<T>(list: readonly T[], from: number, to: number): T[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return [...list];
  const next = [...list];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

/** The day part of a planned date ("2026-06-15T00:00:00Z" → "2026-06-15"). */
export const datePart = (value: string | null | undefined) => (value ?? '').split(/[T ]/, 1)[0];
