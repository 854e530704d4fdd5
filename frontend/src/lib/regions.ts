// Offline regions: the predefined download areas, the estimate texts and limits of a tile
// job, and the list of downloaded regions kept in browser storage.

export interface RegionPreset {
  name: string;
  /** null: the current map centre */
  lat: number | null;
  lon: number | null;
  radius: number;
  description: string;
}

export const REGIONS: readonly RegionPreset[] = [
  { name: 'Eigene Kartenzentrierung verwenden', lat: null, lon: null, radius: 5, description: 'Lädt Kacheln um den Mittelpunkt deines aktuellen Kartenausschnitts herunter.' },
  { name: 'Ruhrgebiet (Essen, Duisburg, Dortmund, Bochum)', lat: 51.4508, lon: 7.0131, radius: 25, description: 'Kerngebiet der Industriekultur im Ruhrgebiet (ca. 25-30 km Abdeckung).' },
  { name: 'Berlin & Umland (Brandenburg)', lat: 52.52, lon: 13.405, radius: 25, description: 'Metropolregion Berlin mit brandenburgischen Lost-Place-Hochburgen.' },
  { name: 'Köln / Düsseldorf / Bonn (Rheinland)', lat: 50.9375, lon: 6.9603, radius: 25, description: 'Ballungsraum Rheinland und umgebende Industrieregionen.' },
  { name: 'Hamburg & Umland (Norden)', lat: 53.5511, lon: 9.9937, radius: 20, description: 'Hansestadt Hamburg und angrenzende norddeutsche Regionen.' },
  { name: 'München & Oberbayern', lat: 48.1351, lon: 11.582, radius: 20, description: 'Landeshauptstadt München mit oberbayerischem Umland.' },
  { name: 'Frankfurt & Rhein-Main-Gebiet', lat: 50.1109, lon: 8.6821, radius: 20, description: 'Finanzmetropole Frankfurt am Main mit Taunus, Hanau und Mainz.' },
  { name: 'Stuttgart & Neckar-Region', lat: 48.7758, lon: 9.1829, radius: 20, description: 'Stuttgarter Kessel, Ludwigsburg, Esslingen und mittlerer Neckar.' },
  { name: 'Belgien - Wallonie West (Charleroi, Mons, La Louvière)', lat: 50.4108, lon: 4.4446, radius: 25, description: 'Legendärer UrbeX-Hotspot der wallonischen Schwerindustrie (Stahlwerke, Zechen, Kühltürme).' },
  { name: 'Belgien - Wallonie Ost (Lüttich / Liège, Verviers, Spa)', lat: 50.6333, lon: 5.5667, radius: 25, description: 'Kohlereviere, alte Gießereien und verlassene Schlösser entlang der Maas-Region.' },
  { name: 'Belgien - Flandern (Brüssel, Antwerpen, Gent)', lat: 50.8503, lon: 4.3517, radius: 30, description: 'Flämische Metropolen mit Industriehäfen, Forts und leerstehenden Villen.' },
  { name: 'Niederlande - Rotterdam / Den Haag (Hafen & Küste)', lat: 51.9244, lon: 4.4777, radius: 25, description: 'Industriehäfen, Werften, maritime Infrastruktur und Bunkeranlagen.' },
  { name: 'Niederlande - Amsterdam / Utrecht', lat: 52.3676, lon: 4.9041, radius: 20, description: 'Metropolregion Amsterdam mit historischen Fabrikhallen, Kontoren und Militärforts.' },
  { name: 'Schweiz - Zürich & Mittelland', lat: 47.3769, lon: 8.5417, radius: 20, description: 'Zürcher Umland und Aargau mit stillgelegten Spinnereien, Maschinenhallen und Bunkern.' },
  { name: 'Schweiz - Genfersee (Genf / Lausanne)', lat: 46.2044, lon: 6.1432, radius: 20, description: 'Region Genfersee mit alten Grand-Hotels, Villen und historischen Bahnanlagen.' },
];

export const NOTICE_TILES = 30_000;
export const CONFIRM_TILES = 100_000;
export const MAX_TILES = 300_000;
export const KB_PER_TILE = 15.2;
export const ASSUMED_RATE = 400;
export const RADIUS_MIN = 1;
export const RADIUS_MAX = 35;
export const ZOOM_LEVELS = [
  { zoom: 13, label: 'Zoom 13 (Grob)' },
  { zoom: 15, label: 'Zoom 15 (Mittel)' },
  { zoom: 17, label: 'Zoom 17 (Fein)' },
] as const;
export const DEFAULT_ZOOM = 15;

/** Counts with the thousands separators of the user's language. */
export const formatCount = (n: number) => Math.round(n).toLocaleString();

/** Estimated disk space of n tiles: "1.0 MB", "10 MB", "1.0 GB". */
export function sizeText(tiles: number): string {
  const mb = (tiles * KB_PER_TILE) / 1024;
  if (mb >= 1024) return `${(mb / 1024).toFixed(1)} GB`;
  if (mb >= 10) return `${Math.round(mb)} MB`;
  return `${mb.toFixed(1)} MB`;
}

/** Duration of n tiles at the measured rate (when above 0), else at the assumed one. */
export function durationText(tiles: number, rate?: number | null): string {
  const r = rate && rate > 0 ? rate : ASSUMED_RATE;
  const s = tiles / r;
  if (s < 60) return `${Math.max(1, Math.round(s))} Sek.`;
  if (s < 3600) return `${Math.round(s / 60)} Min.`;
  const total = Math.round(s / 60);
  const h = Math.floor(total / 60);
  const m = total % 60;
  return m ? `${h} Std. ${m} Min.` : `${h} Std.`;
}

export type Level = 'red' | 'amber' | 'neutral';
/** Colour of the estimate box. */
export const boxLevel = (n: number): Level => (n > MAX_TILES ? 'red' : n > NOTICE_TILES ? 'amber' : 'neutral');
/** Colour of the estimate line itself. */
export const lineLevel = (n: number): Level => (n > MAX_TILES ? 'red' : n > CONFIRM_TILES ? 'amber' : 'neutral');
export const needsConfirmation = (n: number) => n > CONFIRM_TILES;
export const overLimit = (n: number) => n > MAX_TILES;

export interface Note {
  /** shown in bold before the text */
  lead: string;
  text: string;
}

/** The notes below the estimate: the size class and, for larger jobs, where the time comes from. */
export function estimateNotes(n: number, rate: number | null): Note[] {
  const notes: Note[] = [];
  if (n > MAX_TILES) {
    notes.push({
      lead: 'Über der Obergrenze.',
      text: ` Mehr als ${formatCount(MAX_TILES)} Kacheln pro Auftrag lehnt die App ab — das wird auch mit schneller Leitung unhandlich. Verkleinere den Radius oder wähle eine gröbere Detailstufe. Mehrere Durchgänge ergänzen sich, bereits geladene Kacheln werden übersprungen.`,
    });
  } else if (n > CONFIRM_TILES) {
    notes.push({ lead: 'Großer Auftrag.', text: ' Vor dem Start wird einmal nachgefragt. Läuft aber durch und ist jederzeit abbrechbar — bereits geladene Kacheln bleiben erhalten.' });
  } else if (n > NOTICE_TILES) {
    notes.push({ lead: '', text: 'Größerer Bereich, läuft ohne Nachfrage durch. Jederzeit abbrechbar — bereits geladene Kacheln bleiben erhalten.' });
  } else {
    notes.push({ lead: '', text: 'Kacheln sind die einzelnen Kartenbilder. Je feiner die Detailstufe, desto mehr werden gebraucht. Mehrere Downloads ergänzen sich — bereits gespeicherte Kacheln werden übersprungen, überlappende Bereiche kosten also nichts.' });
  }
  if (rate && rate > 0) notes.push({ lead: '', text: `Berechnet mit deiner gemessenen Rate: ${Math.round(rate)} Kacheln/s.` });
  else if (n > NOTICE_TILES) notes.push({ lead: '', text: 'Zeitangabe ist ein Richtwert — sie richtet sich nach dem ersten Download nach deiner tatsächlichen Geschwindigkeit.' });
  return notes;
}

/** The native confirmation text of a large job. */
export function confirmText(n: number, rate: number | null): string {
  const measured = rate !== null && rate > 0;
  return [
    'Großer Download',
    '',
    `${formatCount(n)} Kacheln`,
    `Speicherbedarf: etwa ${sizeText(n)}`,
    `Dauer: etwa ${durationText(n, rate)}${measured ? ' (bei deiner gemessenen Rate)' : ' (Richtwert)'}`,
    '',
    'Der Download läuft im Hintergrund und ist jederzeit abbrechbar. Bereits geladene Kacheln bleiben erhalten.',
    '',
    'Jetzt starten?',
  ].join('\n');
}

// ---- Downloaded regions ----

export const REGIONS_KEY = 'brackwin-downloaded-regions';

export interface DownloadedRegion {
  id: string;
  name: string;
  lat: number;
  lon: number;
  radius: number;
  maxZoom: number;
  timestamp: string;
  tilesCount: number;
  failedCount?: number;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time in German form: "14.12.2026, 14:44". */
export function regionTimestamp(d: Date): string {
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const customRegionName = (lat: number, lon: number) => `Benutzerdefiniert (${lat.toFixed(4)}, ${lon.toFixed(4)})`;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** One stored entry, or null when it is not a region (another program, an old format). */
function asRegion(v: unknown): DownloadedRegion | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== 'string' || typeof r.name !== 'string') return null;
  if (!finite(r.lat) || !finite(r.lon) || !finite(r.radius) || !finite(r.maxZoom)) return null;
  const region: DownloadedRegion = {
    id: r.id,
    name: r.name,
    lat: r.lat,
    lon: r.lon,
    radius: r.radius,
    maxZoom: r.maxZoom,
    timestamp: typeof r.timestamp === 'string' ? r.timestamp : '',
    tilesCount: finite(r.tilesCount) ? r.tilesCount : 0,
  };
  if (finite(r.failedCount)) region.failedCount = r.failedCount;
  return region;
}

/** The stored list, newest first; unreadable storage counts as an empty list. */
export function readRegions(storage: Storage | null = safeStorage()): DownloadedRegion[] {
  let text: string | null = null;
  try {
    text = storage?.getItem(REGIONS_KEY) ?? null;
  } catch {
    return [];
  }
  if (!text) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    console.warn('[regions] stored list is not valid JSON; starting empty');
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.map(asRegion).filter((r): r is DownloadedRegion => r !== null);
}

/** Stores the whole list; false when the browser refused it. */
export function writeRegions(list: DownloadedRegion[], storage: Storage | null = safeStorage()): boolean {
  try {
    if (!storage) return false;
    storage.setItem(REGIONS_KEY, JSON.stringify(list));
    return true;
  } catch (err) {
    console.error('[regions] could not store the list', err);
    return false;
  }
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
