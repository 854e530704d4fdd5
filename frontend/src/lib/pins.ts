// Pin artwork for the maps. Spot pins are drawn on one canvas (PinLayer) so that ten
// thousand of them cost one image per pin per redraw and nothing while the map pans.

import L from 'leaflet';
import { replacedAt, type Spot } from './types';

export const PIN_COLORS: Record<string, string> = {
  Visited: '#10b981',
  Researched: '#3b82f6',
  Demolished: '#ef4444',
};
export const pinColor = (status: string | undefined) => (status && PIN_COLORS[status]) || '#71717a';

/** The 28 × 36 px pin on a 24 × 30 grid; tip at (14, 33) px. */
export function pinSvg(color: string, number?: number): string {
  const head = number === undefined
    ? '<circle cx="12" cy="10.5" r="2.5" fill="#fff"/>'
    : `<circle cx="12" cy="10.5" r="6" fill="#fff"/><text x="12" y="13.3" text-anchor="middle" font-family="monospace" font-weight="bold" font-size="8" fill="#121214">${number}</text>`;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="28" height="36" viewBox="0 0 24 30">` +
    `<ellipse cx="12" cy="28.3" rx="4.5" ry="1.4" fill="#000" fill-opacity="0.3"/>` +
    `<path d="M12 1.2C6.7 1.2 2.6 5.3 2.6 10.5c0 6.6 9.4 17 9.4 17s9.4-10.4 9.4-17c0-5.2-4.1-9.3-9.4-9.3z" fill="${color}" stroke="#fff" stroke-width="1.5" stroke-linejoin="round"/>` +
    head +
    `</svg>`
  );
}

const WAYPOINT_STYLE: Record<string, { fill: string; glyph: string; title: string }> = {
  Parking: { fill: '#3b82f6', glyph: '<text x="12" y="16.5" text-anchor="middle" font-family="sans-serif" font-weight="bold" font-size="13" fill="#fff">P</text>', title: '🚙 Parkplatz' },
  'Entry Point': { fill: '#10b981', glyph: '<path d="M9.5 6.5c1.3 0 2 1.3 2 3s-.6 3.3-2 3.3-2-1.4-2-3.2.7-3.1 2-3.1zM8 14.2h3l-.3 2.2c-.2 1-1 1.5-1.6 1.4-.8-.1-1.2-.8-1.1-1.7zM14.8 8.5c1.1 0 1.7 1.1 1.7 2.6s-.5 2.8-1.7 2.8-1.7-1.2-1.7-2.7.6-2.7 1.7-2.7zM13.4 15h2.7l-.2 1.8c-.1.9-.8 1.3-1.4 1.2-.7-.1-1.1-.7-1-1.5z" fill="#fff"/>', title: '👣 Einstiegspunkt' },
  default: { fill: '#f59e0b', glyph: '<path d="M6 9h2l1.2-1.8h5.6L16 9h2v8H6z" fill="none" stroke="#fff" stroke-width="1.5" stroke-linejoin="round"/><circle cx="12" cy="13" r="2.4" fill="none" stroke="#fff" stroke-width="1.5"/>', title: '📷 Infiltration/Kamera' },
};

export const waypointStyle = (type: string) => WAYPOINT_STYLE[type] ?? WAYPOINT_STYLE.default;

export function waypointIcon(type: string): L.DivIcon {
  const s = waypointStyle(type);
  return L.divIcon({
    className: 'wp-marker',
    html: `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><rect x="0.75" y="0.75" width="22.5" height="22.5" rx="6" fill="${s.fill}" stroke="#fff" stroke-width="1.5"/>${s.glyph}</svg>`,
    iconSize: [24, 24],
    iconAnchor: [12, 12],
    popupAnchor: [0, -12],
  });
}

const images = new Map<string, HTMLImageElement>();
// Each pin colour rasterised once at the screen's pixel ratio: blitting a small bitmap is
// far cheaper than drawing the SVG image again for every one of 50,000 pins. Kept by ratio,
// then colour: a key string built for each of 20,000 pins took some 7 ms of a redraw.
const bitmaps = new Map<number, Map<string, HTMLCanvasElement>>();

function pinImage(color: string, onload: () => void): HTMLImageElement {
  let img = images.get(color);
  if (!img) {
    img = new Image(28, 36);
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(pinSvg(color))}`;
    images.set(color, img);
  }
  if (!img.complete) img.addEventListener('load', onload, { once: true });
  return img;
}

function pinBitmap(color: string, ratio: number, onload: () => void): CanvasImageSource | null {
  let byColor = bitmaps.get(ratio);
  if (!byColor) bitmaps.set(ratio, (byColor = new Map()));
  const done = byColor.get(color);
  if (done) return done;
  const img = pinImage(color, onload);
  if (!img.complete) return null;
  const c = document.createElement('canvas');
  c.width = Math.round(28 * ratio);
  c.height = Math.round(36 * ratio);
  const ctx = c.getContext('2d');
  if (!ctx) return img;
  ctx.drawImage(img, 0, 0, c.width, c.height);
  byColor.set(color, c);
  return c;
}

interface Hit {
  x: number;
  y: number;
  spot: Spot;
}

// A spot's position projected once per list at scale 1 (a map's pixel position is this
// times the zoom's scale), so a redraw does no trigonometry.
interface Projected {
  u: number;
  v: number;
  spot: Spot;
}

interface Placed {
  lat: number;
  lon: number;
  u: number;
  v: number;
}

interface View {
  bounds: L.Bounds & { min: L.Point; max: L.Point };
  center: L.LatLng;
  zoom: number;
  origin: L.Point; // the map's pixel origin the bounds are measured from
  ratio: number;
}

// Time one frame may spend drawing pins before the rest waits for the next frame. In
// software a frame's other work takes 30 ms or more; at 24 ms the frames of a redraw after
// a long pan reached 150–220 ms, at 12 ms 120–130 ms.
const SLICE_MS = 12;
// The first slice runs inside whatever asked for the view, mostly the event that ends a pan,
// which has work of its own: a full slice there made that frame the pan's longest.
const FIRST_SLICE_MS = 4;

/**
 * All spot pins on one canvas, the selected one on a small second canvas above it; a renderer,
 * so Leaflet moves and scales both with the map. A new view is drawn into a fresh canvas,
 * in slices of a frame each for large catalogues, while the old one stays visible; it
 * replaces the old one when complete. Selecting redraws only the upper canvas.
 */
export const PinLayer = (L.Renderer as any).extend({
  // A quarter of the view on each side: pins stay in sight through a short pan, and the
  // canvas handed to the compositor after each redraw stays small (at half a view it took
  // 70–100 ms per hand-over at 50,000 pins in software).
  options: { padding: 0.25 },

  initialize(this: any, options: object) {
    (L.Renderer.prototype as any).initialize.call(this, options);
    this._spots = [] as Spot[];
    this._hits = [] as Hit[];
    this._drawn = [] as Hit[];
    this._projected = null as Projected[] | null;
    this._shown = null as View | null;
    this._job = 0;
  },

  setSpots(this: any, spots: Spot[]) {
    const before: Spot[] = this._spots;
    this._spots = spots;
    if (this._current() && this._swapAlike(before, spots)) return this;
    if (!this._patch(before, spots)) {
      this._projected = null;
      this._projecting = null;
    }
    if (this._map && this._shown) this._render(this._shown);
    return this;
  },

  /** The selected spot's pin is drawn on top and a little larger, with a halo. */
  setSelected(this: any, id: number | undefined) {
    if (this._selected === id) return this;
    this._selected = id;
    if (this._map && this._shown) this._drawSelection();
    return this;
  },

  _initContainer(this: any) {
    this._container = document.createElement('div');
    this._container.className = 'pin-canvas';
    this._base = this._newCanvas();
    this._top = this._newCanvas();
    this._container.append(this._base, this._top);
  },

  _destroyContainer(this: any) {
    this._job++;
    this._container.remove();
    delete this._container;
    delete this._base;
    delete this._back;
    delete this._top;
  },

  _newCanvas(): HTMLCanvasElement {
    const c = document.createElement('canvas');
    c.style.position = 'absolute';
    c.style.left = '0';
    c.style.top = '0';
    return c;
  },

  /** A canvas's drawing context (a seam for tests: jsdom has none). */
  _context(canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
    return canvas.getContext('2d');
  },

  _update(this: any) {
    if (this._map._animatingZoom && this._bounds) return;
    (L.Renderer.prototype as any)._update.call(this);
    const next: View = {
      bounds: this._bounds, center: this._center, zoom: this._zoom,
      origin: this._map.getPixelOrigin(), ratio: window.devicePixelRatio || 1,
    };
    // Until the new canvas is complete the old one stays, placed and scaled for its own view.
    const shown: View | null = this._shown;
    if (shown) {
      this._bounds = shown.bounds;
      this._center = shown.center;
      this._zoom = shown.zoom;
    }
    // A complete drawing of the current list serves a short pan at the same zoom: redrawing
    // every pin after each pan held up the frames that follow it.
    if (shown && this._current() && this._sameScale(shown, next) && this._covers(shown, next)) return;
    this._render(next);
  },

  /** Whether the shown drawing is complete for the current list, with no newer one under way. */
  _current(this: any): boolean {
    return this._shownJob === this._job;
  },

  /** Whether two views place every pin at the same pixel. */
  _sameScale(a: View, b: View): boolean {
    return a.zoom === b.zoom && a.ratio === b.ratio && a.origin.equals(b.origin);
  },

  /** Whether the view lies inside a drawing with half the padding to spare on every side. */
  _covers(this: any, shown: View, next: View): boolean {
    const p = this.options.padding;
    const size = this._map.getSize();
    const margin = size.multiplyBy(p / 2);
    const min = next.bounds.min.add(margin), max = next.bounds.max.subtract(margin);
    const b = shown.bounds;
    return b.min.x <= min.x && b.min.y <= min.y && b.max.x >= max.x && b.max.y >= max.y;
  },

  _updatePaths() {},
  _onZoomEnd() {},

  /**
   * Projects the list, a frame's slice at a time, and then calls done(). A large
   * catalogue's first projection (about 150 ms at 50,000 spots) would otherwise hold up
   * the frame that shows the view the map belongs to. Work already done is kept when a
   * newer view asks meanwhile; a new list starts over.
   */
  _projectSome(this: any, job: number, done: () => void) {
    // A save or a reload brings new objects for mostly unchanged places: their projection
    // is kept by ID and position from the last list.
    const last: Map<number, Placed> = this._placed ?? new Map();
    const work = (this._projecting ??= { i: 0, placed: new Map<number, Placed>(), out: [] as Projected[] });
    const spots: Spot[] = this._spots;
    const start = performance.now();
    for (; work.i < spots.length; work.i++) {
      if ((work.i & 1023) === 0 && work.i > 0 && performance.now() - start > SLICE_MS) {
        requestAnimationFrame(() => {
          if (job === this._job && this._map && this._projecting === work) this._projectSome(job, done);
        });
        return;
      }
      const s = spots[work.i];
      if (!this._include(s)) continue;
      const kept = s.id === undefined ? undefined : last.get(s.id);
      const at: Placed = kept && kept.lat === s.latitude && kept.lon === s.longitude ? kept : this._placeOf(s);
      if (s.id !== undefined) work.placed.set(s.id, at);
      work.out.push({ u: at.u, v: at.v, spot: s });
    }
    this._projecting = null;
    this._placed = work.placed;
    this._projected = work.out.sort((a: Projected, c: Projected) => a.v - c.v);
    done();
  },

  /** The spot's position at scale 1 of the map's projection. */
  _placeOf(this: any, s: Spot): Placed {
    const crs = this._map.options.crs;
    const p = crs.transformation.transform(crs.projection.project(L.latLng(s.latitude, s.longitude)), 1);
    return { lat: s.latitude, lon: s.longitude, u: p.x, v: p.y };
  },

  /**
   * After a save (the same list with a few records replaced) the projected pins are
   * updated in place instead of projecting and sorting the whole catalogue again.
   */
  _patch(this: any, before: Spot[], after: Spot[]): boolean {
    const projected: Projected[] | null = this._projected;
    if (!projected || !this._map) return false;
    const changed = replacedAt(before, after, 32);
    if (!changed) return false;
    if (!changed.length) return true;
    for (const i of changed) {
      const old = before[i];
      const now = after[i];
      const at = projected.findIndex((p) => p.spot === old);
      if (at < 0 || !this._include(now)) return false;
      const placed = this._placeOf(now);
      projected[at] = { u: placed.u, v: placed.v, spot: now };
      this._placed?.set(now.id, placed);
    }
    projected.sort((a, c) => a.v - c.v);  // nearly sorted: one pass
    return true;
  },

  /**
   * A list whose every pin looks as drawn (a save of a name or a note, and the reload after
   * it: the same spots in the same order, as new records) keeps the drawing; the pins only
   * stand for the new records. Redrawing 50,000 pins for it held up the frames that show
   * the save.
   */
  _swapAlike(this: any, before: Spot[], after: Spot[]): boolean {
    const projected: Projected[] | null = this._projected;
    if (!projected || !this._map || before.length !== after.length) return false;
    const now = new Map<Spot, Spot>();
    for (let i = 0; i < after.length; i++) {
      if (before[i] === after[i]) continue;
      if (!this._drawnAlike(before[i], after[i])) return false;
      now.set(before[i], after[i]);
    }
    if (!now.size) return true;
    for (const p of projected) p.spot = now.get(p.spot) ?? p.spot;
    for (const hit of this._drawn as Hit[]) hit.spot = now.get(hit.spot) ?? hit.spot;
    return true;
  },

  /**
   * The canvas the next drawing goes into: the one shown before the current drawing, cleared.
   * A new canvas of that size took 60–100 ms to set up on its first use, all of it inside
   * the frame that ends a pan.
   */
  _backCanvas(this: any, width: number, height: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D | null } {
    const canvas: HTMLCanvasElement = (this._back ??= this._newCanvas());
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
      return { canvas, ctx: this._context(canvas) };
    }
    const ctx = this._context(canvas);
    ctx?.setTransform(1, 0, 0, 1, 0, 0);
    ctx?.clearRect(0, 0, width, height);
    return { canvas, ctx };
  },

  /** Draws every pin for the view into the back canvas, then shows it. */
  _render(this: any, view: View) {
    const job = ++this._job;
    if (!this._projected) {
      this._projectSome(job, () => this._render(view));
      return;
    }
    const map = this._map;
    const b = view.bounds;
    const size = b.getSize();
    const { canvas, ctx } = this._backCanvas(Math.round(view.ratio * size.x), Math.round(view.ratio * size.y));
    canvas.style.width = `${size.x}px`;
    canvas.style.height = `${size.y}px`;
    const projected: Projected[] = this._projected;
    const scale = map.options.crs.scale(view.zoom);
    const origin = view.origin;
    this._ratio = view.ratio;
    const minX = b.min.x - 14, maxX = b.max.x + 14, minY = b.min.y - 3, maxY = b.max.y + 36;
    const redraw = () => {
      if (this._map && this._shown) this._render(this._shown);
    };
    ctx?.setTransform(view.ratio, 0, 0, view.ratio, -b.min.x * view.ratio, -b.min.y * view.ratio);
    const hits: Hit[] = [];
    let i = 0;
    const slice = (budget: number) => {
      if (job !== this._job || !this._map) return;
      const start = performance.now();
      for (; i < projected.length; i++) {
        if ((i & 255) === 0 && i > 0 && performance.now() - start > budget) {
          requestAnimationFrame(() => slice(SLICE_MS));
          return;
        }
        const p = projected[i];
        const x = Math.round(p.u * scale) - origin.x;
        const y = Math.round(p.v * scale) - origin.y;
        if (x < minX || x > maxX || y < minY || y > maxY) continue;
        const hit = { x, y, spot: p.spot };
        if (ctx) this._drawOne(ctx, hit, redraw);
        hits.push(hit);
      }
      // A zoom that began meanwhile ends in a new view of its own.
      if (this._map._animatingZoom && this._shown) return;
      this._show(view, canvas, hits, job);
    };
    slice(FIRST_SLICE_MS);
  },

  _show(this: any, view: View, canvas: HTMLCanvasElement, hits: Hit[], job: number) {
    this._shownJob = job;
    this._shown = view;
    this._bounds = view.bounds;
    this._center = view.center;
    this._zoom = view.zoom;
    L.DomUtil.setPosition(this._container, view.bounds.min);
    const old: HTMLCanvasElement = this._base;
    old.replaceWith(canvas);
    this._base = canvas;
    this._back = old;
    this._drawn = hits;
    this._drawSelection();
  },

  /**
   * The selected pin goes on a canvas of its own size above it: a second canvas as large
   * as the drawing cost as much to hand to the compositor as the drawing itself.
   */
  _drawSelection(this: any) {
    const view: View = this._shown;
    const top: HTMLCanvasElement = this._top;
    const drawn: Hit[] = this._drawn;
    const id = this._selected;
    // Plain loops and copies: this runs in the frame that shows a new drawing, and spreading
    // 20,000 hits took milliseconds of it.
    let at = -1;
    if (id !== undefined) {
      for (let i = 0; i < drawn.length; i++) {
        if (drawn[i].spot.id === id) {
          at = i;
          break;
        }
      }
    }
    if (at < 0) {
      this._hits = drawn;
      top.width = 0;
      top.height = 0;
      return;
    }
    const selected = drawn[at];
    const hits = drawn.slice();
    hits.splice(at, 1);
    hits.push(selected);
    this._hits = hits;
    // Room for the enlarged pin and its halo around the tip.
    const x0 = selected.x - 20, y0 = selected.y - 44, w = 40, h = 52;
    const b = view.bounds;
    top.width = Math.round(w * view.ratio);
    top.height = Math.round(h * view.ratio);
    top.style.width = `${w}px`;
    top.style.height = `${h}px`;
    top.style.left = `${x0 - b.min.x}px`;
    top.style.top = `${y0 - b.min.y}px`;
    const ctx = this._context(top);
    if (!ctx) return;
    ctx.setTransform(view.ratio, 0, 0, view.ratio, -x0 * view.ratio, -y0 * view.ratio);
    this._drawSelected(ctx, selected, () => this._drawSelection());
  },

  _include(s: Spot) {
    return typeof s.latitude === 'number' && typeof s.longitude === 'number' && !Number.isNaN(s.latitude) && !Number.isNaN(s.longitude);
  },

  /** Whether the record that replaces a spot's record draws its pin as before. */
  _drawnAlike(a: Spot, b: Spot) {
    return a.id !== undefined && a.id === b.id && a.latitude === b.latitude && a.longitude === b.longitude && a.status === b.status;
  },

  _drawOne(this: any, ctx: CanvasRenderingContext2D, hit: Hit, redraw: () => void) {
    const bmp = pinBitmap(pinColor(hit.spot.status), this._ratio ?? 1, redraw);
    if (bmp) ctx.drawImage(bmp, hit.x - 14, hit.y - 33, 28, 36);
  },

  _drawSelected(ctx: CanvasRenderingContext2D, hit: Hit, redraw: () => void) {
    ctx.save();
    ctx.beginPath();
    ctx.ellipse(hit.x, hit.y, 16, 6, 0, 0, Math.PI * 2);
    ctx.fillStyle = 'rgba(0, 240, 255, 0.25)';
    ctx.strokeStyle = 'rgba(0, 240, 255, 0.9)';
    ctx.lineWidth = 1.5;
    ctx.fill();
    ctx.stroke();
    ctx.restore();
    const img = pinImage(pinColor(hit.spot.status), redraw);
    if (img.complete) ctx.drawImage(img, hit.x - 17.5, hit.y - 41.25, 35, 45);
  },

  /** The topmost pin under a layer point, if any. */
  hitTest(this: any, point: L.Point): Spot | null {
    const hits: Hit[] = this._hits;
    for (let i = hits.length - 1; i >= 0; i--) {
      const h = hits[i];
      const dx = point.x - h.x;
      const dy = point.y - h.y;
      if (dx >= -12 && dx <= 12 && dy >= -33 && dy <= -6) return h.spot;
    }
    return null;
  },
});

export const dotColor = (status: string | undefined) =>
  status === 'Visited' ? '#22c55e' : status === 'Demolished' ? '#ef4444' : '#f97316';

/** The spots overlay of the historical maps: 5 px dots, drawn like the pins on one canvas. */
export const DotLayer = PinLayer.extend({
  _include(s: Spot) {
    return typeof s.latitude === 'number' && typeof s.longitude === 'number' && s.latitude !== 0 && s.longitude !== 0 && !Number.isNaN(s.latitude) && !Number.isNaN(s.longitude);
  },

  _drawOne(ctx: CanvasRenderingContext2D, hit: Hit) {
    ctx.beginPath();
    ctx.arc(hit.x, hit.y, 5, 0, Math.PI * 2);
    ctx.globalAlpha = 0.9;
    ctx.fillStyle = dotColor(hit.spot.status);
    ctx.fill();
    ctx.globalAlpha = 1;
    ctx.lineWidth = 1;
    ctx.strokeStyle = '#111';
    ctx.stroke();
  },

  hitTest(this: any, point: L.Point): Spot | null {
    const hits: Hit[] = this._hits;
    for (let i = hits.length - 1; i >= 0; i--) {
      const h = hits[i];
      if ((point.x - h.x) ** 2 + (point.y - h.y) ** 2 <= 36) return h.spot;
    }
    return null;
  },
});
