// The tile server in use, as the backend reports it, and its credit line for the maps.

export interface TileSource {
  url: string;
  source: 'env' | 'settings' | 'default';
  attribution: string;
  setting: string;
}

const escapeHtml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');

/** The map's credit for a server other than the built-in one: its text, never markup; null keeps the built-in credit. */
export function creditHtml(source: TileSource | null): string | null {
  if (!source || typeof source.attribution !== 'string' || !source.attribution) return null;
  if (/(^|\.)(cartocdn|carto)\.com(:\d+)?(\/|$)/i.test(source.url.replace(/^https?:\/\//i, ''))) return null;
  // The map is small: the credit without the explanation after the dash.
  return escapeHtml(source.attribution.split(' — ')[0]);
}
