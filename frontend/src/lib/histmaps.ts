// Layer sources of the historical comparison and the pure parts of its requests.

import type { MapBases } from './types';

export interface MapLayerSource {
  id: string;
  label: string;
  kind: 'wms' | 'tiles';
  url: string;
  layers?: string;
  hasYears?: boolean;
  subdomains?: string;
  maxZoom: number;
  description: string;
  attribution: string;
}

export const DEFAULT_BASES: MapBases = {
  nrw_wms_base: 'https://www.wms.nrw.de',
  osm_tile_base: 'https://tile.openstreetmap.org',
  carto_base: 'https://basemaps.cartocdn.com',
};

const trimSlash = (s: string) => s.replace(/\/+$/, '');

/** Lettered sub-hosts only make sense on a domain name, not on an address or localhost. */
export function isDomainHost(host: string): boolean {
  const h = host.replace(/:\d+$/, '');
  if (h === 'localhost' || h.startsWith('[')) return false;
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(h)) return false;
  return h.includes('.');
}

/** CARTO base "https://basemaps.cartocdn.com" → "https://{s}.basemaps.cartocdn.com". */
export function cartoTemplateBase(base: string): { base: string; subdomains: string } {
  const b = trimSlash(base);
  const m = /^(https?:\/\/)([^/]+)(.*)$/.exec(b);
  if (!m || !isDomainHost(m[2])) return { base: b, subdomains: '' };
  return { base: `${m[1]}{s}.${m[2]}${m[3]}`, subdomains: 'abcd' };
}

const GEOBASIS = '© <a href="https://www.bezreg-koeln.nrw.de/geobasis-nrw" target="_blank" rel="noopener noreferrer">Geobasis NRW</a>';

export function layerSources(bases: MapBases): MapLayerSource[] {
  const nrw = trimSlash(bases.nrw_wms_base);
  const carto = cartoTemplateBase(bases.carto_base);
  return [
    { id: 'nrw_uraufnahme', label: 'Preußische Uraufnahme 1836–1850', kind: 'wms', url: `${nrw}/geobasis/wms_nw_uraufnahme`, layers: 'nw_uraufnahme_rw', maxZoom: 18, description: 'Kartenaufnahme vor der Industrialisierung — zeigt, was vor den Werken da war', attribution: GEOBASIS },
    { id: 'nrw_hist_dop', label: 'NRW Luftbild historisch', kind: 'wms', url: `${nrw}/geobasis/wms_nw_hist_dop`, layers: 'nw_hist_dop_', hasYears: true, maxZoom: 20, description: 'Luftbilder 1951–2024, Jahrgang wählbar', attribution: GEOBASIS },
    { id: 'nrw_dop', label: 'NRW Luftbild aktuell', kind: 'wms', url: `${nrw}/geobasis/wms_nw_dop`, layers: 'nw_dop_rgb', maxZoom: 20, description: 'Aktuelles Luftbild NRW', attribution: GEOBASIS },
    { id: 'nrw_topo', label: 'NRW Topographie', kind: 'wms', url: `${nrw}/geobasis/wms_nw_dtk`, layers: 'nw_dtk_col', maxZoom: 19, description: 'Digitale Topographische Karte NRW', attribution: GEOBASIS },
    { id: 'osm', label: 'OpenStreetMap', kind: 'tiles', url: `${trimSlash(bases.osm_tile_base)}/{z}/{x}/{y}.png`, maxZoom: 19, description: 'Aktuelle Standardkarte mit Wegen und Gebäuden', attribution: '© <a href="https://www.openstreetmap.org/copyright" target="_blank" rel="noopener noreferrer">OpenStreetMap</a>' },
    { id: 'current', label: 'Aktuelle Karte', kind: 'tiles', url: `${carto.base}/rastertiles/voyager/{z}/{x}/{y}{r}.png`, subdomains: carto.subdomains, maxZoom: 19, description: 'Aktuelle CartoDB Voyager Karte', attribution: '© CartoDB' },
  ];
}

export function layerName(src: MapLayerSource, year: number): string {
  return src.hasYears ? `${src.layers}${year}` : (src.layers ?? '');
}

export const proxied = (url: string) => `/hist-proxy/?url=${encodeURIComponent(url)}`;

export const FALLBACK_YEARS: number[] = Array.from({ length: 74 }, (_, i) => 1951 + i);
export const START_YEAR = 1980;

export interface Bounds {
  west: number;
  south: number;
  east: number;
  north: number;
}

export function availabilityUrl(wmsBase: string, b: Bounds): string {
  const bbox = [b.west, b.south, b.east, b.north].map((v) => v.toFixed(5)).join(',');
  return (
    `${trimSlash(wmsBase)}/geobasis/wms_nw_hist_dop?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetFeatureInfo&LAYERS=nw_hist_dop_info&QUERY_LAYERS=nw_hist_dop_info&STYLES=&FORMAT=image/png&SRS=EPSG:4326&BBOX=` +
    `${bbox}&WIDTH=256&HEIGHT=256&X=128&Y=128&INFO_FORMAT=application/vnd.ogc.gml&FEATURE_COUNT=200`
  );
}

export interface YearAvailability {
  year: number;
  date: string;
}

/** Every Bildflugdatum element of a feature answer, earliest date per year, by year. */
export function parseAvailability(text: string): YearAvailability[] {
  const byYear = new Map<number, string>();
  const re = /<(?:[\w.-]+:)?Bildflugdatum[^>]*>\s*(\d{4}-\d{2}-\d{2})/g;
  for (const m of text.matchAll(re)) {
    const date = m[1];
    const year = Number(date.slice(0, 4));
    const known = byYear.get(year);
    if (!known || date < known) byYear.set(year, date);
  }
  return [...byYear.entries()].sort((a, b) => a[0] - b[0]).map(([year, date]) => ({ year, date }));
}

/** The listed year nearest to `year`; on a tie the earlier one. */
export function nearestYear(year: number, list: YearAvailability[]): number {
  if (!list.length || list.some((a) => a.year === year)) return year;
  let best = list[0].year;
  for (const { year: y } of list) {
    const d = Math.abs(y - year);
    const bd = Math.abs(best - year);
    if (d < bd || (d === bd && y < best)) best = y;
  }
  return best;
}

export function probeUrl(src: MapLayerSource, year: number, b: Bounds | null): string {
  if (src.kind === 'wms') {
    const bbox = b ? [b.west, b.south, b.east, b.north].map((v) => v.toFixed(4)).join(',') : '6.9,51.4,7.0,51.5';
    return (
      `${src.url}?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=${encodeURIComponent(layerName(src, year))}` +
      `&STYLES=&FORMAT=image/png&TRANSPARENT=false&SRS=EPSG:4326&BBOX=${bbox}&WIDTH=256&HEIGHT=256`
    );
  }
  return src.url
    .replace('{s}', src.subdomains ? src.subdomains[0] : '')
    .replace('{z}', '12')
    .replace('{x}', '2133')
    .replace('{y}', '1367')
    .replace('{r}', '');
}
