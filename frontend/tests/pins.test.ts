import { describe, expect, it, vi } from 'vitest';
import L from 'leaflet';
import { DotLayer, PinLayer, dotColor, pinColor, pinSvg } from '../src/lib/pins';
import { RoutePinLayer } from '../src/lib/tourmap';

const spot = (latitude: unknown, longitude: unknown) => ({ codename: 'x', latitude, longitude }) as any;

describe('map symbols', () => {
  it('colours pins and overlay dots by status', () => {
    expect(['Visited', 'Researched', 'Demolished', 'Unexplored', undefined].map(pinColor)).toEqual([
      '#10b981', '#3b82f6', '#ef4444', '#71717a', '#71717a',
    ]);
    expect(['Visited', 'Demolished', 'Researched'].map(dotColor)).toEqual(['#22c55e', '#ef4444', '#f97316']);
  });

  it('pins every numeric coordinate, the overlay only non-zero ones', () => {
    const pins = new PinLayer();
    const dots = new DotLayer();
    const cases = [spot(51, 7), spot(0, 7), spot('51', 7), spot(NaN, 7), spot(51, 0)];
    expect(cases.map((s) => pins._include(s))).toEqual([true, true, false, false, true]);
    expect(cases.map((s) => dots._include(s))).toEqual([true, false, false, false, false]);
  });

  it('draws the pin on the 24 × 30 grid at 28 × 36 px, numbered pins with the number', () => {
    expect(pinSvg('#10b981')).toContain('width="28" height="36" viewBox="0 0 24 30"');
    expect(pinSvg('#10b981', 3)).toContain('>3</text>');
  });
});

// An 800 × 600 map around Essen with a pin layer; jsdom draws nothing, so a stand-in
// context lets the layer run its pass.
function mapWithPins(Layer: any = PinLayer) {
  const el = document.createElement('div');
  Object.defineProperty(el, 'clientWidth', { value: 800, configurable: true });
  Object.defineProperty(el, 'clientHeight', { value: 600 });
  document.body.append(el);
  const map = L.map(el, { center: [51.43, 6.88], zoom: 9 });
  const layer = new Layer().addTo(map);
  layer._context = () => new Proxy({}, { get: () => () => {} });
  return { map, layer };
}

describe('pin layer positions', () => {
  it('places every pin where the map puts its coordinate, southern ones and the selected one last', () => {
    const { map, layer } = mapWithPins();
    const spots = Array.from({ length: 60 }, (_, i) => ({
      id: i + 1, codename: `S${i}`, latitude: 51 + ((i * 37) % 60) / 60, longitude: 6.2 + ((i * 11) % 60) / 40, status: 'Visited',
    }));
    layer.setSelected(7);
    for (const zoom of [9, 11]) {
      map.setView([51.43, 6.88], zoom, { animate: false });
      layer.setSpots(spots);
      const hits = layer._hits as { x: number; y: number; spot: { id: number } }[];
      expect(hits.length).toBeGreaterThan(10);
      for (const h of hits) {
        const s = spots[h.spot.id - 1];
        const p = map.latLngToLayerPoint([s.latitude, s.longitude]);
        expect([h.x, h.y]).toEqual([p.x, p.y]);
      }
      const rest = hits.filter((h) => h.spot.id !== 7).map((h) => h.y);
      expect(rest).toEqual([...rest].sort((a, b) => a - b));
      if (hits.some((h) => h.spot.id === 7)) expect(hits.at(-1)!.spot.id).toBe(7);
    }
    expect(layer.hitTest(L.point(layer._hits[0].x, layer._hits[0].y - 20))).not.toBeNull();
    map.remove();
  });
  it('moves a pin whose spot moved, also when the list is new objects for the same IDs', () => {
    const { map, layer } = mapWithPins();
    const spots = [1, 2, 3].map((id) => ({ id, codename: `S${id}`, latitude: 51.3 + id / 20, longitude: 6.8, status: 'Visited' }));
    layer.setSpots(spots);
    const expectPlaced = (list: typeof spots) => {
      for (const s of list) {
        const hit = (layer._hits as { x: number; y: number; spot: { id: number } }[]).find((h) => h.spot.id === s.id)!;
        const p = map.latLngToLayerPoint([s.latitude, s.longitude]);
        expect([hit.x, hit.y]).toEqual([p.x, p.y]);
      }
    };
    // a save: the same list with one record replaced
    const saved = spots.map((s) => (s.id === 2 ? { ...s, latitude: 51.2 } : s));
    layer.setSpots(saved);
    expectPlaced(saved);
    // a reload: new objects throughout, one more spot, one moved again
    const reloaded = [...saved.map((s) => ({ ...s, latitude: s.id === 3 ? 51.25 : s.latitude })), { ...spots[0], id: 4, longitude: 6.9 }];
    layer.setSpots(reloaded);
    expectPlaced(reloaded);
    map.remove();
  });

  // A large list is projected a frame's slice at a time: the call that asks for the view
  // returns at once, the pins follow; a pan meanwhile keeps the work done, a new list
  // starts over, and the end result is the same as one pass.
  it('projects a large list over several frames and ends with the newest list and view', async () => {
    const { map, layer } = mapWithPins();
    const make = (n: number, shift: number) => Array.from({ length: n }, (_, i) => ({
      id: i + 1, codename: `S${i}`, latitude: 51 + ((i * 37) % 1000) / 1000 + shift, longitude: 6.2 + ((i * 11) % 1000) / 700, status: 'Visited',
    }));
    // every reading of the clock is 10 ms later: a slice ends after a few thousand pins
    let now = 0;
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => (now += 10));
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    const runFrames = () => {
      for (let n = 0; frames.length && n < 1000; n++) frames.shift()!(0);
    };
    try {
      const first = make(20_000, 0);
      layer.setSpots(first);
      expect(layer._hits).toEqual([]);  // nothing drawn yet, the call came back
      expect(layer._projected).toBeNull();  // not even projected: that takes frames too
      expect(frames.length).toBeGreaterThan(0);
      frames.shift()!(0);  // one slice of the first list
      const second = make(20_000, 0.1);
      layer.setSpots(second);  // a new list: its own projection
      map.setView([51.5, 6.9], 10, { animate: false });  // a pan meanwhile
      runFrames();
      const hits = layer._hits as { x: number; y: number; spot: { id: number; latitude: number } }[];
      expect(hits.length).toBeGreaterThan(100);
      expect(hits.every((h) => h.spot === second[h.spot.id - 1])).toBe(true);
      for (const h of hits.filter((_, i) => i % 50 === 0)) {
        const p = map.latLngToLayerPoint([h.spot.latitude, second[h.spot.id - 1].longitude]);
        expect([h.x, h.y]).toEqual([p.x, p.y]);
      }
    } finally {
      clock.mockRestore();
      raf.mockRestore();
      map.remove();
    }
  });
});

describe('pin layer after a save', () => {
  // A save that changes nothing a pin shows, and the reload after it, keep the drawing; the
  // pins then stand for the new records. A changed status, or a route's new order, draws again.
  it('redraws only when a pin would look different', () => {
    const { map, layer } = mapWithPins();
    const spots = [1, 2, 3].map((id) => ({ id, codename: `S${id}`, real_name: 'alt', latitude: 51.3 + id / 20, longitude: 6.8, status: 'Visited' }));
    layer.setSpots(spots);
    const render = vi.spyOn(layer, '_render');
    const pinOf = (id: number) => {
      const hit = (layer._hits as { x: number; y: number; spot: { id: number } }[]).find((h) => h.spot.id === id)!;
      return layer.hitTest(L.point(hit.x, hit.y - 20));
    };

    const renamed = spots.map((s) => (s.id === 2 ? { ...s, real_name: 'neu' } : s));
    layer.setSpots(renamed);
    expect(render).not.toHaveBeenCalled();
    expect(pinOf(2)).toBe(renamed[1]);

    // the reload after it: every record new, none drawn differently
    const reloaded = renamed.map((s) => ({ ...s }));
    layer.setSpots(reloaded);
    expect(render).not.toHaveBeenCalled();
    expect([1, 2, 3].map(pinOf)).toEqual(reloaded);

    const visited = reloaded.map((s) => (s.id === 2 ? { ...s, status: 'Demolished' } : s));
    layer.setSpots(visited);
    expect(render).toHaveBeenCalledTimes(1);
    expect(pinOf(2)).toBe(visited[1]);
    map.remove();
  });

  it('draws a route again when two stops at one place swap', () => {
    const { map, layer } = mapWithPins(RoutePinLayer);
    const a = { id: 1, codename: 'A', latitude: 51.4, longitude: 6.9, status: 'Visited' };
    const b = { ...a, id: 2, codename: 'B' };
    layer.setRoute([a, b]);
    const render = vi.spyOn(layer, '_render');
    layer.setRoute([b, a]);
    expect(render).toHaveBeenCalled();
    expect(layer.numberOf(b)).toBe(1);
    map.remove();
  });
});

describe('pin layer through pans', () => {
  // The map is 800 × 600 and the drawing reaches a quarter of it beyond each side: a pan
  // that leaves an eighth (100 × 75 px) to spare keeps the drawing, any more draws again.
  const spots = Array.from({ length: 40 }, (_, i) => ({
    id: i + 1, codename: `S${i}`, latitude: 51.2 + (i % 8) / 20, longitude: 6.5 + Math.floor(i / 8) / 8, status: 'Visited',
  }));
  const cases: [string, (map: L.Map) => void, boolean][] = [
    ['a pan by the spare', (map) => map.panBy([100, -75], { animate: false }), false],
    ['a pan a pixel beyond it to the side', (map) => map.panBy([-101, 0], { animate: false }), true],
    ['a pan a pixel beyond it upwards', (map) => map.panBy([0, -76], { animate: false }), true],
    ['two pans that add up beyond it', (map) => { map.panBy([60, 0], { animate: false }); map.panBy([60, 0], { animate: false }); }, true],
    ['a zoom', (map) => map.setZoom(10, { animate: false }), true],
    ['a larger map', (map) => { Object.defineProperty(map.getContainer(), 'clientWidth', { value: 1400 }); map.invalidateSize(false); }, true],
  ];
  it.each(cases)('%s', (_, move, redraws) => {
    const { map, layer } = mapWithPins();
    layer.setSpots(spots);
    const drawn = layer._base;
    move(map);
    expect(layer._base !== drawn).toBe(redraws);
    // either way every pin in view is where the map puts it, and a click finds it
    const size = map.getSize();
    const inView = spots.filter((s) => {
      const p = map.latLngToContainerPoint([s.latitude, s.longitude]);
      return p.x >= 0 && p.y >= 0 && p.x <= size.x && p.y <= size.y;
    });
    expect(inView.length).toBeGreaterThan(5);
    for (const s of inView) {
      const p = map.latLngToLayerPoint([s.latitude, s.longitude]);
      expect(layer.hitTest(L.point(p.x, p.y - 20))?.id).toBe(s.id);
    }
    map.remove();
  });

  it('draws each new view into the canvas shown before, cleared whole first', () => {
    const { map, layer } = mapWithPins();
    const calls: { canvas: HTMLCanvasElement; name: string; args: number[] }[] = [];
    layer._context = (canvas: HTMLCanvasElement) => new Proxy({}, {
      get: (_t, name) => (...args: number[]) => calls.push({ canvas, name: String(name), args }),
    });
    layer.setSpots(spots);
    const shown: HTMLCanvasElement[] = [layer._base];
    for (let i = 0; i < 3; i++) {
      map.panBy([-300, 0], { animate: false });
      shown.push(layer._base);
    }
    // two canvases take turns, each drawing is shown, and the page holds only the shown one
    expect(new Set(shown).size).toBe(2);
    expect([shown[2], shown[3]]).toEqual([shown[0], shown[1]]);
    expect(layer.getPane().querySelectorAll('canvas')).toHaveLength(2);  // the drawing and the selection
    // a canvas drawn again is cleared whole, untransformed, before the new view's transform
    const reused = calls.filter((c) => c.canvas === shown[0]);
    const views = reused.flatMap((c, i) => (c.name === 'setTransform' && c.args[4] !== 0 ? [i] : []));
    expect(views).toHaveLength(2);
    expect(reused.slice(views[0] + 1, views[1]).map((c) => [c.name, ...c.args])).toEqual([
      ['setTransform', 1, 0, 0, 1, 0, 0],
      ['clearRect', 0, 0, shown[0].width, shown[0].height],
    ]);
    map.remove();
  });

  it('draws the selected pin on a canvas of its own size over the pin', () => {
    const { map, layer } = mapWithPins();
    // a context that records where the selected pin's halo goes on the small canvas
    const ellipses: number[][] = [];
    let transform: number[] = [];
    layer._context = (canvas: HTMLCanvasElement) => new Proxy({}, {
      get: (_t, name) => (...args: number[]) => {
        if (canvas !== layer._top) return;
        if (name === 'setTransform') transform = args;
        if (name === 'ellipse') ellipses.push(args);
      },
    });
    layer.setSpots(spots);
    layer.setSelected(12);
    const top: HTMLCanvasElement = layer._top;
    expect([top.width, top.height]).toEqual([40, 52]);
    const [a, , , d, e, f] = transform;
    const [x, y, rx, ry] = ellipses[0];
    // the halo lies inside the canvas, and the canvas sits where the pin is on the map
    expect(a * (x - rx) + e).toBeGreaterThanOrEqual(0);
    expect(a * (x + rx) + e).toBeLessThanOrEqual(40);
    expect(d * (y - ry) + f).toBeGreaterThanOrEqual(0);
    expect(d * (y + ry) + f).toBeLessThanOrEqual(52);
    const b = layer._shown.bounds;
    const tip = map.latLngToLayerPoint([spots[11].latitude, spots[11].longitude]);
    expect([x, y]).toEqual([tip.x, tip.y]);
    expect([parseFloat(top.style.left) + b.min.x, parseFloat(top.style.top) + b.min.y]).toEqual([-e / a, -f / d]);
    layer.setSelected(undefined);
    expect([top.width, top.height]).toEqual([0, 0]);
    map.remove();
  });
});
