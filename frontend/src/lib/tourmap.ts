// Artwork of the planner's map: numbered route pins and the start point.

import L from 'leaflet';
import { PinLayer, pinColor, pinSvg } from './pins';
import type { Spot } from './types';

// One sprite per colour, number and pixel ratio: a redraw of 200 pins is 200 image copies.
const bases = new Map<string, HTMLImageElement>();
const sprites = new Map<string, HTMLCanvasElement>();

function baseImage(color: string, onload: () => void): HTMLImageElement {
  let img = bases.get(color);
  if (!img) {
    img = new Image(28, 36);
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(pinSvg(color))}`;
    bases.set(color, img);
  }
  if (!img.complete) img.addEventListener('load', onload, { once: true });
  return img;
}

function sprite(color: string, n: number, ratio: number, onload: () => void): HTMLCanvasElement | null {
  const key = `${color}|${n}|${ratio}`;
  const have = sprites.get(key);
  if (have) return have;
  const img = baseImage(color, onload);
  if (!img.complete) return null;
  const c = document.createElement('canvas');
  c.width = Math.ceil(28 * ratio);
  c.height = Math.ceil(36 * ratio);
  const g = c.getContext('2d');
  if (!g) return null;
  g.scale(ratio, ratio);
  g.drawImage(img, 0, 0, 28, 36);
  // The head of the pin is centred at (14, 12.6) of its 28 × 36 box.
  g.beginPath();
  g.arc(14, 12.6, 7.4, 0, Math.PI * 2);
  g.fillStyle = '#fff';
  g.fill();
  g.fillStyle = '#121214';
  g.font = `bold ${n >= 100 ? 6.5 : n >= 10 ? 8 : 9.5}px monospace`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText(String(n), 14, 13.1);
  sprites.set(key, c);
  return c;
}

/**
 * The route's pins with their position in the tour, drawn on one canvas like the main
 * map's pins: a tour of 200 costs no element per pin, and a reorder only redraws.
 */
export const RoutePinLayer = PinLayer.extend({
  /** The spots in tour order; each pin shows its 1-based position. */
  setRoute(this: any, spots: Spot[]) {
    this._numbers = new Map(spots.map((s, i) => [s.id, i + 1]));
    return this.setSpots(spots);
  },

  numberOf(this: any, spot: Spot): number {
    return this._numbers?.get(spot.id) ?? 0;
  },

  _drawOne(this: any, ctx: CanvasRenderingContext2D, hit: { x: number; y: number; spot: Spot }, redraw: () => void) {
    const img = sprite(pinColor(hit.spot.status), this.numberOf(hit.spot), this._ratio || 1, redraw);
    if (img) ctx.drawImage(img, hit.x - 14, hit.y - 33, 28, 36);
  },

  // The main map's selected look is not used here: every pin is drawn alike.
  _drawSelected(this: any, ctx: CanvasRenderingContext2D, hit: { x: number; y: number; spot: Spot }, redraw: () => void) {
    this._drawOne(ctx, hit, redraw);
  },
});

/** The start point: a ring with a house (home location) or a crosshair (current position). */
export function startIcon(current: boolean): L.DivIcon {
  const glyph = current
    ? '<circle cx="12" cy="12" r="3" fill="#fff"/><path d="M12 4v3M12 17v3M4 12h3M17 12h3" stroke="#fff" stroke-width="1.8" stroke-linecap="round"/>'
    : '<path d="M7 12.5l5-4.5 5 4.5V17H7z" fill="#fff"/><path d="M10.6 17v-2.6h2.8V17" fill="#0a7d5a"/>';
  return L.divIcon({
    className: 'route-start',
    html: `<svg xmlns="http://www.w3.org/2000/svg" width="26" height="26" viewBox="0 0 24 24"><circle cx="12" cy="12" r="10.5" fill="#10b981" stroke="#fff" stroke-width="1.5"/>${glyph}</svg>`,
    iconSize: [26, 26],
    iconAnchor: [13, 13],
    popupAnchor: [0, -13],
  });
}
