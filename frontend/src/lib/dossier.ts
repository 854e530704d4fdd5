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

const asText = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const asList = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function readJsonObject(text: string, keys: string[]): Record<string, unknown> | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith('{')) return null;
  try {
    const parsed: unknown = JSON.parse(trimmed);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && keys.some((k) => k in parsed)) {
      return parsed as Record<string, unknown>;
    }
  } catch {
    // not a document: the text is plain Markdown
  }
  return null;
}

/** A stored notes text; plain Markdown (older notes) becomes the general description. */
export function parseNotes(text: string | null | undefined): SpotNotes {
  const doc = readJsonObject(text ?? '', ['general_notes', 'entries']);
  if (!doc) return { general_notes: text ?? '', hazards: [], precautions: [], entries: [], contacts: [] };
  return {
    general_notes: asText(doc.general_notes),
    hazards: asList<unknown>(doc.hazards).map(asText),
    precautions: asList<unknown>(doc.precautions).map(asText),
    entries: asList<LogEntry>(doc.entries),
    contacts: asList<Contact>(doc.contacts),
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
  const doc = readJsonObject(text ?? '', ['general_history', 'events']);
  if (!doc) return { general_history: text ?? '', events: [] };
  return { general_history: asText(doc.general_history), events: asList<HistoryEvent>(doc.events) };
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

/** Address of a stored photo: outside addresses unchanged, else served by the media route. */
export function photoUrl(filePath: string): string {
  if (filePath.startsWith('http')) return filePath;
  return filePath.startsWith('/') ? filePath : `/${filePath}`;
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
