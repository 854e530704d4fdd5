// Development stand-in for the program: serves dist/ and an in-memory bridge with the
// methods the page uses. Not the product; for screenshots and smoke checks before the
// real server exists.  Usage: node tests/mock-backend.mjs [port] [--locked] [--spots=N]
import { createServer } from 'node:http';
import { readFile, mkdir, writeFile, copyFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, basename } from 'node:path';
import { tmpdir } from 'node:os';
import { fakeTile } from './support/png.mjs';

const args = process.argv.slice(2);
const port = Number(args.find((a) => /^\d+$/.test(a)) ?? 5179);
let locked = args.includes('--locked');
const spotCount = Number((args.find((a) => a.startsWith('--spots=')) ?? '--spots=6').split('=')[1]);
const dist = new URL('../dist/', import.meta.url).pathname;
const dataDir = join(tmpdir(), `quorvel-mock-${process.pid}`);
await mkdir(join(dataDir, 'media'), { recursive: true });
await mkdir(join(dataDir, 'uploads'), { recursive: true });

const names = ['Eisenwerk-Nord', 'Heilstätte-Ost', 'Bunker-West', 'Zeche-Süd', 'Kokerei-Alt', 'Villa-Rhein', 'Kaserne-Hain', 'Brauerei-Tor'];
const cats = ['Industrial', 'Hospital', 'Military', 'Industrial', 'Industrial', 'Residential', 'Military', 'Other'];
const stats = ['Researched', 'Unexplored', 'Visited', 'Demolished', 'Researched', 'Unexplored', 'Visited', 'Unexplored'];
const dangers = ['Medium', 'High', 'Low', 'High', 'Medium', 'Low', 'Low', 'Medium'];
let nextId = 1;
const spots = [];
for (let i = 0; i < spotCount; i++) {
  spots.push({
    id: nextId++, codename: i < names.length ? names[i] : `Sektor-${String(i).padStart(5, '0')}`,
    real_name: i % 3 === 0 ? '' : `Objekt ${i}`, latitude: 51.2 + ((i * 7919) % 5000) / 10000, longitude: 6.6 + ((i * 104729) % 7000) / 10000,
    category: cats[i % 8], status: stats[i % 8], danger_level: dangers[i % 8], accessibility: 'Unknown',
    notes_markdown: '', history_chronicle: '', sub_status: '', owner_info: '', cadastral_id: '',
    created_at: '2026-01-01T10:00:00Z', updated_at: `2026-0${1 + (i % 9)}-1${i % 10}T10:00:00Z`,
  });
}
const media = [], sources = [], waypoints = [];
const tours = [{ id: 1, title: 'Ruhrgebiet Rundgang', planned_date: '2026-07-04', description: '' }];
const listeners = new Set();
const dialogs = new Map();
let dialogSeq = 1;

function emit(name, payload) {
  for (const res of listeners) res.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
}
function ask(req) {
  const id = `dlg-${dialogSeq++}`;
  emit('shell:dialog', { id, ...req });
  return new Promise((resolve) => dialogs.set(id, resolve));
}

const hav = (a, b, c, d) => {
  const r = (x) => (x * Math.PI) / 180;
  const h = Math.sin(r(c - a) / 2) ** 2 + Math.cos(r(a)) * Math.cos(r(c)) * Math.sin(r(d - b) / 2) ** 2;
  return 2 * 6371 * Math.asin(Math.sqrt(h));
};
const nullIfEmpty = (l) => (l.length ? l : null);

const methods = {
  IsAppLocked: () => locked,
  UnlockApp: (pw) => {
    if (pw === 'geheim') { locked = false; return true; }
    return false;
  },
  GetAppVersion: () => '1.3.2',
  GetMapBases: () => ({ nrw_wms_base: `http://127.0.0.1:${port}/fake-wms`, osm_tile_base: `http://127.0.0.1:${port}/fake-osm`, carto_base: `http://127.0.0.1:${port}/fake-carto` }),
  GetSpotTable: () => {
    const columns = [...new Set(spots.flatMap((s) => Object.keys(s)))].sort();
    return { columns, values: columns.map((c) => spots.map((s) => s[c])) };
  },
  GetRegisteredUIComponents: () => null,
  GetAllTours: () => tours,
  CreateSpot: (s) => {
    if (!s.codename && s.codename !== '') throw new Error('codename missing');
    const id = nextId++;
    spots.push({ ...s, id, sub_status: s.sub_status ?? '', created_at: new Date().toISOString(), updated_at: new Date().toISOString() });
    return id;
  },
  UpdateSpot: (s) => {
    const i = spots.findIndex((x) => x.id === s.id);
    if (i < 0) throw new Error(`no spot found with ID ${s.id} to update`);
    spots[i] = { ...s, updated_at: new Date().toISOString() };
    return null;
  },
  DeleteSpot: (id) => {
    const i = spots.findIndex((x) => x.id === id);
    if (i < 0) throw new Error(`no spot found with ID ${id} to delete`);
    spots.splice(i, 1);
    return null;
  },
  SearchSpots: (q, f) => {
    const t = String(q).toLowerCase();
    return nullIfEmpty(spots.filter((s) =>
      (!t || `${s.codename} ${s.real_name} ${s.notes_markdown}`.toLowerCase().includes(t)) &&
      (!f.status || s.status === f.status) && (!f.category || s.category === f.category) &&
      (!f.danger_level || s.danger_level === f.danger_level) &&
      (!f.radius_km || hav(f.center_lat, f.center_lon, s.latitude, s.longitude) <= f.radius_km)));
  },
  SearchSpotIDs: (q, f) => nullIfEmpty((methods.SearchSpots(q, f) ?? []).map((s) => s.id)),
  GetMediaForSpot: (id) => nullIfEmpty(media.filter((m) => m.spot_id === id)),
  AddMediaFromLocalPath: async (spotId, path) => {
    const name = `${Date.now()}_${basename(path)}`;
    await mkdir(join(dataDir, 'media', String(spotId)), { recursive: true });
    await copyFile(path, join(dataDir, 'media', String(spotId), name));
    const m = { id: nextId++, spot_id: spotId, file_path: `media/${spotId}/${name}`, media_type: 'Image' };
    media.push(m);
    return m;
  },
  DeleteMedia: (id) => { const i = media.findIndex((m) => m.id === id); if (i >= 0) media.splice(i, 1); return null; },
  SelectOpenImageFiles: () => ask({ kind: 'open_multiple', title: 'Fotos für Galerie auswählen', default_name: '', default_dir: '', filters: [{ name: 'Bilder (*.jpg, *.png, *.webp, *.jpeg)', pattern: '*.jpg;*.jpeg;*.png;*.webp' }] }),
  GetSourcesForSpot: (id) => nullIfEmpty(sources.filter((s) => s.spot_id === id)),
  CreateSource: (s) => { const id = nextId++; sources.push({ ...s, id }); return id; },
  DeleteSource: (id) => { const i = sources.findIndex((s) => s.id === id); if (i >= 0) sources.splice(i, 1); return null; },
  GetWaypointsForSpot: (id) => nullIfEmpty(waypoints.filter((w) => w.spot_id === id)),
  CreateWaypoint: (w) => { const id = nextId++; waypoints.push({ ...w, id }); return id; },
  DeleteWaypoint: (id) => { const i = waypoints.findIndex((w) => w.id === id); if (i >= 0) waypoints.splice(i, 1); return null; },
  LookupCadastre: () => ({ parcel_id: '05113200400123______', flur_number: '4', district: 'Mülheim', house_number: '', empty: false }),
};

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg', '.webp': 'image/webp' };
const body = (req) => new Promise((resolve) => { const c = []; req.on('data', (d) => c.push(d)); req.on('end', () => resolve(Buffer.concat(c))); });
const json = (res, code, value) => { res.writeHead(code, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value)); };

function parseMultipart(buf, type) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type);
  const b = Buffer.from(`--${boundary[1] ?? boundary[2]}`);
  const files = [];
  let pos = buf.indexOf(b);
  while (pos >= 0) {
    const next = buf.indexOf(b, pos + b.length);
    if (next < 0) break;
    const part = buf.subarray(pos + b.length + 2, next - 2);
    const sep = part.indexOf('\r\n\r\n');
    const head = part.subarray(0, sep).toString();
    const name = /filename="([^"]*)"/.exec(head);
    if (name) files.push({ name: name[1], data: part.subarray(sep + 4) });
    pos = next;
  }
  return files;
}

createServer(async (req, res) => {
  const url = new URL(req.url, `http://${req.headers.host}`);
  const p = decodeURIComponent(url.pathname);
  try {
    if (p === '/bridge/call' && req.method === 'POST') {
      const { method, args: a } = JSON.parse((await body(req)).toString());
      const fn = methods[method];
      if (!fn) return json(res, 404, { error: `unknown method: ${method}` });
      try {
        return json(res, 200, { result: (await fn(...(a ?? []))) ?? null });
      } catch (err) {
        return json(res, 200, { error: err.message });
      }
    }
    if (p === '/bridge/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.write(': hello\n\n');
      listeners.add(res);
      req.on('close', () => listeners.delete(res));
      return;
    }
    if (p === '/bridge/upload' && req.method === 'POST') {
      const files = parseMultipart(await body(req), req.headers['content-type']);
      const paths = [];
      for (const f of files) {
        const target = join(dataDir, 'uploads', `${Date.now()}_${basename(f.name)}`);
        await writeFile(target, f.data);
        paths.push(target);
      }
      return json(res, 200, { paths });
    }
    if (p === '/bridge/dialog' && req.method === 'POST') {
      const { id, paths } = JSON.parse((await body(req)).toString());
      dialogs.get(id)?.(paths ?? []);
      dialogs.delete(id);
      return json(res, 200, { ok: true });
    }
    if (p === '/__emit' ) { emit(url.searchParams.get('name'), JSON.parse(url.searchParams.get('data'))); return json(res, 200, {}); }
    if (p.startsWith('/media/')) {
      const f = join(dataDir, p);
      if (!f.startsWith(join(dataDir, 'media')) || !existsSync(f)) { res.writeHead(404); return res.end('404 page not found'); }
      res.writeHead(200, { 'Content-Type': TYPES[extname(f).toLowerCase()] ?? 'application/octet-stream' });
      return res.end(await readFile(f));
    }
    if (p.startsWith('/tiles/')) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(fakeTile(p, [26, 30, 36], [52, 60, 72]));
    }
    if (p.startsWith('/hist-proxy/')) {
      const target = url.searchParams.get('url') ?? '';
      if (/REQUEST=GETFEATUREINFO/i.test(target)) {
        res.writeHead(200, { 'Content-Type': 'application/vnd.ogc.gml' });
        return res.end('<gml><Bildflugdatum>1979-05-02</Bildflugdatum><Bildflugdatum>1984-06-11</Bildflugdatum><Bildflugdatum>1998-07-01</Bildflugdatum></gml>');
      }
      const hist = /hist_dop|uraufnahme/.test(target);
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(fakeTile(target, hist ? [58, 52, 40] : [34, 44, 38], hist ? [96, 86, 66] : [60, 80, 66]));
    }
    let f = join(dist, p === '/' ? 'index.html' : p);
    if (!f.startsWith(dist) || !existsSync(f)) f = join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[extname(f)] ?? 'application/octet-stream' });
    res.end(await readFile(f));
  } catch (err) {
    res.writeHead(500);
    res.end(String(err));
  }
}).listen(port, '127.0.0.1', () => console.log(`mock backend: http://127.0.0.1:${port}/`));
