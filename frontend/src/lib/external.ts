// Outside addresses: the one check every link of the page passes, the portals the page
// opens, and the clipboard.

import { toastStore } from './toasts.svelte';

export const googleEarthSearchUrl = (lat: number, lon: number) => `https://earth.google.com/web/search/${lat},${lon}`;
export const googleEarthViewUrl = (lat: number, lon: number) => `https://earth.google.com/web/@${lat},${lon},150a,35d,35y,0h,0t,0r`;
export const googleMapsUrl = (lat: number, lon: number) => `https://www.google.com/maps/search/?api=1&query=${lat},${lon}`;
export const timOnlineUrl = (lat: number, lon: number) => `https://www.tim-online.nrw.de/tim-online2/?center=${lat};${lon}&scale=5000`;

// The scheme must be written out plainly: the URL parser drops tabs, newlines and leading
// control characters and reads "\" as "/", so the parsed form alone hides such tricks.
const WEB = /^https?:\/\/[^/\\]/i;
const OTHER = /^(mailto|tel):/i;
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

/** Loopback host names as the URL parser writes them (numeric IPv4 forms are already dotted). */
function isLoopback(hostname: string): boolean {
  const h = hostname.toLowerCase().replace(/\.$/, '');
  if (h === 'localhost' || h.endsWith('.localhost') || h === '0.0.0.0') return true;
  if (/^127\.\d+\.\d+\.\d+$/.test(h)) return true;
  // [::1], [::], and IPv4-mapped loopback ([::ffff:7f00:1])
  return h === '[::1]' || h === '[::]' || /^\[::ffff:(7f[0-9a-f]{2}:[0-9a-f]{1,4}|0:0)\]$/.test(h);
}

/**
 * The address to open for a link target, or null when the page must not open it. Only
 * absolute http, https, mailto and tel addresses pass; web addresses need a host that is
 * neither this page's own nor any loopback address (another local port is the same site
 * for the session cookie), and carry no user name or password.
 */
export function safeExternalUrl(target: unknown, pageHost: string = location.host): string | null {
  if (typeof target !== 'string') return null;
  const t = target.trim();
  if (!t || CONTROL.test(t)) return null;
  const web = WEB.test(t);
  if (!web && !OTHER.test(t)) return null;
  // Blanks have no place in a web address; a phone number or a mail subject may hold some.
  if (web ? /\s/.test(t) : /[^\S ]/.test(t)) return null;
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    return null;
  }
  const scheme = url.protocol.toLowerCase();
  if (!web) return scheme === 'mailto:' || scheme === 'tel:' ? url.href : null;
  if (scheme !== 'http:' && scheme !== 'https:') return null;
  if (!url.hostname || url.username || url.password) return null;
  if (url.host.toLowerCase() === pageHost.toLowerCase() || isLoopback(url.hostname)) return null;
  return url.href;
}

/** Opens an outside address in a new browsing context (the window shell hands it to the desktop). */
export function openExternal(target: string): void {
  const url = safeExternalUrl(target);
  if (!url) {
    toastStore.showToast('warning', 'Link wurde nicht geöffnet.', 'Geöffnet werden nur http-, https-, mailto- und tel-Adressen außerhalb der App.');
    return;
  }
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
