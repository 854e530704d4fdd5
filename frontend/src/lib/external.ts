// Outside portals the page only opens, and the clipboard.

export const googleEarthSearchUrl = (lat: number, lon: number) => `https://earth.google.com/web/search/${lat},${lon}`;
export const googleEarthViewUrl = (lat: number, lon: number) => `https://earth.google.com/web/@${lat},${lon},150a,35d,35y,0h,0t,0r`;
export const googleMapsUrl = (lat: number, lon: number) => `https://www.google.com/maps/search/?api=1&query=${lat},${lon}`;
export const timOnlineUrl = (lat: number, lon: number) => `https://www.tim-online.nrw.de/tim-online2/?center=${lat};${lon}&scale=5000`;

export function openExternal(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Plain http pages may have no clipboard API: fall back to a selection copy.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}
