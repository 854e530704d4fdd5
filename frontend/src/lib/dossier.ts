// The dossier documents kept in text fields of a spot, and the small rules of the tabs.

import type { CadastreInfo, SpotSource } from './types';

export interface LogEntry {
  id: number;
  date: string;
  text: string;
  images: string[];
}

export interface Contact {
  id: number;
  name: string;
  role: string;
  phone: string;
  email: string;
  notes: string;
}

export interface SpotNotes {
  general_notes: string;
  hazards: string[];
  precautions: string[];
  entries: LogEntry[];
  contacts: Contact[];
}

export interface HistoryEvent {
  id: number;
  year: string;
  title: string;
  description: string;
  images: string[];
}

export interface SpotHistory {
  general_history: string;
  events: HistoryEvent[];
}

// The documents are the user's own JSON, possibly edited by hand or by an older version:
// every record is rebuilt field by field, so one odd value never reaches the views.

/** Text as stored; a number or flag keeps its written form, anything else is empty. */
function asText(v: unknown): string {
  if (typeof v === 'string') return v;
  if ((typeof v === 'number' && Number.isFinite(v)) || typeof v === 'boolean') return String(v);
  return '';
}

const asList = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const textList = (v: unknown): string[] =>
  asList(v).filter((x) => typeof x === 'string' || typeof x === 'number' || typeof x === 'boolean').map(asText);
const pathList = (v: unknown): string[] => asList(v).filter((x): x is string => typeof x === 'string');

/**
 * Records of one list with ids the views can key on: a missing, odd or repeated id is
 * replaced by one above every id in the list, so the same text always gets the same ids.
 */
function withIds<T extends { id: number }>(v: unknown, build: (r: Record<string, unknown>) => Omit<T, 'id'>): T[] {
  const records = asList(v).filter(isRecord);
  // far below 2^53, so the ids counted on from the largest stay exact
  const valid = (id: unknown): id is number => typeof id === 'number' && Number.isInteger(id) && Math.abs(id) < 2 ** 50;
  let next = records.reduce((max, r) => (valid(r.id) && r.id > max ? r.id : max), 0) + 1;
  const seen = new Set<number>();
  return records.map((r) => {
    const id = valid(r.id) && !seen.has(r.id) ? r.id : next++;
    seen.add(id);
    return { id, ...build(r) } as T;
  });
}

function readJsonObject(text: string, keys: string[]): Record<string, unknown> | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith('{')) return null;
  try {
    const parsed: unknown = JSON.parse(trimmed);
    if (isRecord(parsed) && keys.some((k) => k in parsed)) return parsed;
  } catch {
    // not a document: the text is plain Markdown
  }
  return null;
}

/** A stored notes text; plain Markdown (older notes) becomes the general description. */
export function parseNotes(text: string | null | undefined): SpotNotes {
  const raw = typeof text === 'string' ? text : '';
  const doc = readJsonObject(raw, ['general_notes', 'entries']);
  if (!doc) return { general_notes: raw, hazards: [], precautions: [], entries: [], contacts: [] };
  return {
    general_notes: asText(doc.general_notes),
    hazards: textList(doc.hazards),
    precautions: textList(doc.precautions),
    entries: withIds<LogEntry>(doc.entries, (r) => ({ date: asText(r.date), text: asText(r.text), images: pathList(r.images) })),
    contacts: withIds<Contact>(doc.contacts, (r) => ({
      name: asText(r.name), role: asText(r.role), phone: asText(r.phone), email: asText(r.email), notes: asText(r.notes),
    })),
  };
}

export function serializeNotes(n: SpotNotes): string {
  return JSON.stringify({
    general_notes: n.general_notes,
    hazards: n.hazards,
    precautions: n.precautions,
    entries: n.entries,
    contacts: n.contacts,
  });
}

export function parseHistory(text: string | null | undefined): SpotHistory {
  const raw = typeof text === 'string' ? text : '';
  const doc = readJsonObject(raw, ['general_history', 'events']);
  if (!doc) return { general_history: raw, events: [] };
  return {
    general_history: asText(doc.general_history),
    events: withIds<HistoryEvent>(doc.events, (r) => ({
      year: asText(r.year), title: asText(r.title), description: asText(r.description), images: pathList(r.images),
    })),
  };
}

export function serializeHistory(h: SpotHistory): string {
  return JSON.stringify({ general_history: h.general_history, events: h.events });
}

/** New entry in front, then newest date first; equal dates keep their order (stable sort). */
export function addLogEntry(entries: LogEntry[], entry: LogEntry): LogEntry[] {
  return [entry, ...entries].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
}

const yearCollator = new Intl.Collator('de', { numeric: true });

/** Appends and orders by year, digit runs by value ("1898" < "1950er" < "2005"). */
export function addHistoryEvent(events: HistoryEvent[], event: HistoryEvent): HistoryEvent[] {
  return [...events, event].sort((a, b) => yearCollator.compare(a.year, b.year));
}

/**
 * Address of a stored photo: only this program's own media, "media/…" with or without a
 * leading slash, each part plain (no "..", no empty part, no backslash); null for
 * anything else, which the views show as text instead of loading it from elsewhere.
 */
export function photoUrl(filePath: unknown): string | null {
  if (typeof filePath !== 'string') return null;
  const parts = (filePath.startsWith('/') ? filePath.slice(1) : filePath).split('/');
  if (parts.length < 2 || parts[0] !== 'media') return null;
  if (parts.some((p) => p === '' || p === '.' || p === '..' || /[\\\u0000-\u001f\u007f]/.test(p))) return null;
  return `/${parts.map(encodeURIComponent).join('/')}`;
}

const IMAGE_EXT = /\.(jpe?g|png|webp)$/i;

export function splitImagePaths(paths: string[]): { images: string[]; skipped: number } {
  const images = paths.filter((p) => IMAGE_EXT.test(p));
  return { images, skipped: paths.length - images.length };
}

/** File name of a path with either kind of slash. */
export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(i + 1);
}

/** The source created from a clipboard find. */
export function sourceFromClipboard(text: string, spotId: number, today: string): SpotSource {
  const isLink = text.startsWith('http://') || text.startsWith('https://');
  let host = '';
  if (isLink) {
    try {
      host = new URL(text).hostname;
    } catch {
      host = text.replace(/^https?:\/\//, '').split(/[/?#]/, 1)[0];
    }
  }
  return {
    id: 0,
    spot_id: spotId,
    source_type: isLink ? 'Link' : 'Archive',
    source_title: isLink ? `OSINT Link (${host})` : 'Zwischenablage OSINT Fund',
    source_date: today,
    findings_summary: text.length > 200 ? `${text.slice(0, 197)}...` : text,
    url: isLink ? text : '',
  };
}

export const CADASTRE_HINT = 'Mit „Kataster sichern“ übernehmen.';

/** Detail line of the cadastre hit toast. */
export function cadastreDetail(info: CadastreInfo): string {
  const parts: string[] = [];
  if (info.flur_number) parts.push(`Flur ${info.flur_number}`);
  if (info.district) parts.push(`Gemarkung ${info.district}`);
  if (info.house_number) parts.push(`Hausnr. ${info.house_number}`);
  return parts.length ? `${parts.join(' · ')}\n\n${CADASTRE_HINT}` : CADASTRE_HINT;
}
