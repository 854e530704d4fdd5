// Coordinate quick import: turns a pasted coordinate in decimal degrees (DD), degrees and
// decimal minutes (DDM) or degrees, minutes and seconds (DMS) into latitude/longitude.

export interface LatLon {
  lat: number;
  lon: number;
}

// Minutes and seconds leave binary noise (6.880000000000001); eight decimals are ~1 mm.
const tidy = (v: number) => Number(v.toFixed(8));

const inRange = (lat: number, lon: number) =>
  Number.isFinite(lat) && Number.isFinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;

const DECIMAL_PAIR = /^(-?\d+(?:\.\d+)?)\s*[,;\s]\s*(-?\d+(?:\.\d+)?)$/;
const SPLIT = /([NS]?\s*\d.*?)\s*[,;\s]\s*([EWO]?\s*\d.*)$/i;
const PLAIN = /^-?\d+(?:\.\d+)?$/;
// Each number must be set off from the next by its mark or by white space: without that,
// "51°25.8" would read as 51° 2' 5.8" instead of 51° 25.8'.
const DMS = /^(\d+)(?:[°º]\s*|\s+)(\d+)(?:['’′]\s*|\s+)(\d+(?:\.\d+)?)["”″]?$/;
const DDM = /^(\d+)(?:[°º]\s*|\s+)(\d+(?:\.\d+)?)['’′]?$/;

/** One half of a coordinate ("51°25'48.0"N", "6.88 E", "-33.85"); NaN when unreadable. */
export function parseCoordinatePart(part: string): number {
  const upper = part.toUpperCase();
  const sign = /[SW]/.test(upper) ? -1 : 1;
  const body = upper.replace(/[NSWEO]/g, '').trim();
  let value: number;
  let m: RegExpExecArray | null;
  if (PLAIN.test(body)) value = Number(body);
  else if ((m = DMS.exec(body))) value = Number(m[1]) + Number(m[2]) / 60 + Number(m[3]) / 3600;
  else if ((m = DDM.exec(body))) value = Number(m[1]) + Number(m[2]) / 60;
  else return NaN;
  return value * sign;
}

function splitParts(text: string): [string, string] | null {
  const m = SPLIT.exec(text);
  if (m) return [m[1], m[2]];
  const lastSpace = text.lastIndexOf(' ');
  if (lastSpace < 0) return null;
  return [text.slice(0, lastSpace), text.slice(lastSpace + 1)];
}

/** The coordinate in a pasted text, or null when it holds none within range. */
export function parseCoordinates(input: string): LatLon | null {
  const text = input.trim();
  if (!text) return null;
  const pair = DECIMAL_PAIR.exec(text);
  if (pair) {
    const lat = Number(pair[1]);
    const lon = Number(pair[2]);
    if (inRange(lat, lon)) return { lat: tidy(lat), lon: tidy(lon) };
  }
  const parts = splitParts(text);
  if (!parts) return null;
  const lat = parseCoordinatePart(parts[0]);
  const lon = parseCoordinatePart(parts[1]);
  return inRange(lat, lon) ? { lat: tidy(lat), lon: tidy(lon) } : null;
}
