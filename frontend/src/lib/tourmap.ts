// Artwork of the planner's map: numbered route pins and the start point.

import L from 'leaflet';
import { pinColor } from './pins';

/** The 28 × 36 px pin with its position in the route; three digits get a smaller type. */
export function routePinSvg(color: string, n: number): string {
  const size = n >= 100 ? 5.6 : n >= 10 ? 7 : 8;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="28" height="36" viewBox="0 0 24 30">` +
    `<ellipse cx="12" cy="28.3" rx="4.5" ry="1.4" fill="#000" fill-opacity="0.3"/>` +
    `<path d="M12 1.2C6.7 1.2 2.6 5.3 2.6 10.5c0 6.6 9.4 17 9.4 17s9.4-10.4 9.4-17c0-5.2-4.1-9.3-9.4-9.3z" fill="${color}" stroke="#fff" stroke-width="1.5" stroke-linejoin="round"/>` +
    `<circle cx="12" cy="10.5" r="6.3" fill="#fff"/>` +
    `<text x="12" y="${(10.5 + size * 0.36).toFixed(2)}" text-anchor="middle" font-family="monospace" font-weight="bold" font-size="${size}" fill="#121214">${n}</text>` +
    `</svg>`
  );
}

const icons = new Map<string, L.DivIcon>();

export function routePinIcon(status: string | undefined, n: number): L.DivIcon {
  const color = pinColor(status);
  const key = `${color}|${n}`;
  let icon = icons.get(key);
  if (!icon) {
    icon = L.divIcon({ className: 'route-pin', html: routePinSvg(color, n), iconSize: [28, 36], iconAnchor: [14, 33], popupAnchor: [0, -30] });
    icons.set(key, icon);
  }
  return icon;
}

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
