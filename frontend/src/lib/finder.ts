// The place finder's rules that need no page: candidate records, the "already present"
// test, the spot made from a candidate and its generated note.

import type { Spot } from './types';

export interface SearchCategory {
  id: string;
  label: string;
  description: string;
  hint: string;
}

export interface Candidate {
  osm_type: string;
  osm_id: number;
  name: string;
  category: string;
  latitude: number;
  longitude: number;
  distance_km: number;
  tags: Record<string, string> | null;
  reason: string;
  osm_link: string;
  score: number;
  from_cache: boolean;
  found_at: string;
}

export interface OfflineStats {
  count: number;
  newest?: string;
}

/** The scale the backend scores on. */
export const MAX_SCORE = 40;
export const RADII = [5, 10, 20, 35, 50] as const;
export const DEFAULT_CATEGORIES = ['buildings', 'industry'];

const SPOT_CATEGORY: Record<string, string> = {
  industry: 'Industrial',
  mining: 'Industrial',
  military: 'Military',
  railway: 'Other',
  public: 'Other',
  buildings: 'Residential',
};

export function spotCategoryFor(candidateCategory: string): string {
  return Object.hasOwn(SPOT_CATEGORY, candidateCategory) ? SPOT_CATEGORY[candidateCategory] : 'Other';
}

/** Close enough to an existing spot, or adopted in this view already. */
export function alreadyPresent(c: Candidate, spots: readonly Spot[], adopted: ReadonlySet<number>): boolean {
  if (adopted.has(c.osm_id)) return true;
  return spots.some((s) => Math.abs(s.latitude - c.latitude) < 0.0005 && Math.abs(s.longitude - c.longitude) < 0.0005);
}

export function badgeLevel(score: number): 'strong' | 'neutral' | 'faint' {
  if (score >= 12) return 'strong';
  if (score >= 8) return 'neutral';
  return 'faint';
}

const NOTE_TAGS: [string, string][] = [
  ['name', 'Name laut OSM'],
  ['operator', 'Betreiber'],
  ['start_date', 'Baujahr'],
  ['building', 'Gebäudeart'],
  ['building:levels', 'Geschosse'],
  ['height', 'Höhe'],
  ['access', 'Zugang'],
  ['barrier', 'Absperrung'],
  ['check_date', 'Zuletzt geprüft'],
  ['survey:date', 'Begehung'],
  ['website', 'Webseite'],
  ['wikipedia', 'Wikipedia'],
  ['heritage', 'Denkmalschutz'],
];
const NOTE_KEYS = new Set(NOTE_TAGS.map(([k]) => k));

// A language code as Wikipedia names its sites; anything else must not become a host name.
const LANG = /^[a-z]{2,3}(-[a-z0-9]{1,10})*$/i;

/** "de:Zeche Zollverein" → a link to that article; other values stay plain text. */
export function wikipediaMarkdown(value: string): string {
  const first = value.indexOf(':');
  if (first < 0) return value;
  const lang = value.slice(0, first);
  const rest = value.slice(first + 1);
  const second = rest.indexOf(':');
  const title = second < 0 ? rest : rest.slice(0, second);
  if (!LANG.test(lang) || !title.trim()) return value;
  const target = `https://${lang.toLowerCase()}.wikipedia.org/wiki/${encodeURIComponent(title.replace(/ /g, '_'))}`;
  return `[${title}](${target})`;
}

function websiteMarkdown(value: string): string {
  return /^https?:\/\//.test(value) ? `[${value}](${value})` : value;
}

export function buildNote(c: Candidate): string {
  const tags = c.tags ?? {};
  const lines = ['## Aus OpenStreetMap übernommen', '', `**Einordnung:** ${c.reason}`];
  if (c.score > 0) lines.push(`**Aussagekraft:** ${c.score} von ${MAX_SCORE} Punkten`);
  lines.push(`**Position:** ${c.latitude.toFixed(6)}, ${c.longitude.toFixed(6)}`, '', `[Objekt bei OpenStreetMap ansehen](${c.osm_link})`);
  const known = NOTE_TAGS.filter(([k]) => tags[k]);
  if (known.length > 0) {
    lines.push('', '### Was OSM über das Objekt weiß');
    for (const [k, label] of known) {
      const v = tags[k];
      const shown = k === 'wikipedia' ? wikipediaMarkdown(v) : k === 'website' ? websiteMarkdown(v) : v;
      lines.push(`- **${label}:** ${shown}`);
    }
  }
  const others = Object.keys(tags).filter((k) => !NOTE_KEYS.has(k));
  if (others.length > 0) lines.push('', '### Weitere Merkmale', others.map((k) => `\`${k}=${tags[k]}\``).join(' · '));
  lines.push(
    '',
    '### Vor der Fahrt prüfen',
    'OSM-Daten stammen von Freiwilligen. Ein Eintrag kann Jahre alt sein —',
    'das Objekt kann abgerissen, gesichert oder wieder in Nutzung sein.',
  );
  if (Object.hasOwn(tags, 'check_date') || Object.hasOwn(tags, 'survey:date')) {
    lines.push('', '*Immerhin: Dieser Eintrag wurde nachweislich überprüft (siehe oben).*');
  }
  return lines.join('\n');
}

export function spotFromCandidate(c: Candidate): Spot {
  return {
    codename: c.name,
    real_name: c.name,
    latitude: c.latitude,
    longitude: c.longitude,
    category: spotCategoryFor(c.category),
    status: 'Unexplored',
    danger_level: 'Low',
    accessibility: 'Unknown',
    sub_status: 'Coordinates Only',
    notes_markdown: buildNote(c),
  };
}
