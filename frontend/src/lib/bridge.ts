// The one client of the backend: token, calls, events, uploads and dialog answers.
//
// Calls go to POST /bridge/call {"method","args"} → {"result"} | {"error"}; events arrive on
// the Server-Sent Events stream /bridge/events. The session cookie is set by the server at
// the first load; a token seen in the address is kept for the tab and sent as a header too.
// When the page is opened without the program behind it (vite dev, a file), calls go to the
// built-in sample data instead (sample.ts).

import { DesktopOnlyError, sampleCall } from './sample';

const TOKEN_KEY = 'quorvel-token';
const TOKEN_HEADER = 'X-Quorvel-Token';

export class BridgeError extends Error {}

let token: string | null = null;
let mode: 'unknown' | 'live' | 'sample' = 'unknown';

function readToken(): string | null {
  try {
    const fromUrl = new URL(window.location.href).searchParams.get('token');
    if (fromUrl) {
      sessionStorage.setItem(TOKEN_KEY, fromUrl);
      const clean = new URL(window.location.href);
      clean.searchParams.delete('token');
      history.replaceState(null, '', clean.pathname + clean.search + clean.hash);
      return fromUrl;
    }
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

function headers(json: boolean): Record<string, string> {
  if (token === null) token = readToken();
  const h: Record<string, string> = {};
  if (json) h['Content-Type'] = 'application/json';
  if (token) h[TOKEN_HEADER] = token;
  return h;
}

export const isSampleMode = () => mode === 'sample';

async function post(path: string, body: BodyInit, json: boolean): Promise<Response> {
  return fetch(path, { method: 'POST', headers: headers(json), body, credentials: 'same-origin' });
}

// While the lock screen stands, the main view is built behind it; every call but the lock
// screen's own waits here until the catalogue is open.
const LOCK_SCREEN_CALLS = new Set(['IsAppLocked', 'UnlockApp']);
let held: { until: Promise<void>; release: () => void } | null = null;

/** Holds back every call but the lock screen's until `releaseCalls`. */
export function holdCalls(): void {
  if (held) return;
  let release = () => {};
  const until = new Promise<void>((resolve) => (release = resolve));
  held = { until, release };
}

/** Sends the held calls, in the order they were made, and every later one at once. */
export function releaseCalls(): void {
  const h = held;
  held = null;
  h?.release();
}

// Chromium hands a large body to a blob faster than to the page's own reading: the
// catalogue's list of 50,000 spots (7 MB) arrived 100 ms sooner, parsed.
const LARGE_BODY = 1 << 20;

async function readJson(res: Response): Promise<unknown> {
  const length = Number(res.headers.get('Content-Length'));
  if (length > LARGE_BODY) return JSON.parse(await (await res.blob()).text());
  return res.json();
}

/** Calls a facade method by name; rejects with the backend's error text. */
export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  if (held && !LOCK_SCREEN_CALLS.has(method)) await held.until;
  if (mode === 'sample') return sampleCall(method, args) as Promise<T>;
  let res: Response;
  try {
    res = await post('/bridge/call', JSON.stringify({ method, args }), true);
  } catch (err) {
    if (mode === 'unknown') {
      mode = 'sample';
      return sampleCall(method, args) as Promise<T>;
    }
    throw new BridgeError(`Backend nicht erreichbar: ${(err as Error).message}`);
  }
  const type = res.headers.get('Content-Type') ?? '';
  if (!type.includes('json')) {
    // Something other than the program answered (a dev server, a static host).
    if (mode === 'unknown' && (res.status === 404 || res.status === 405 || type.includes('html'))) {
      mode = 'sample';
      return sampleCall(method, args) as Promise<T>;
    }
    if (res.status === 401) throw new BridgeError('Sitzung ungültig: Seite über die beim Start ausgegebene Adresse öffnen.');
    throw new BridgeError(`HTTP ${res.status}`);
  }
  mode = 'live';
  const body = (await readJson(res)) as { result?: T; error?: string };
  if (body && typeof body === 'object' && 'error' in body && body.error !== undefined) throw new BridgeError(String(body.error));
  if (!res.ok) throw new BridgeError(`HTTP ${res.status}`);
  return (body?.result ?? null) as T;
}

type Handler = (payload: any) => void;
const handlers = new Map<string, Set<Handler>>();
const attached = new Set<string>();
let source: EventSource | null = null;

function ensureSource(): EventSource | null {
  if (mode === 'sample' || typeof EventSource === 'undefined') return null;
  if (!source) {
    source = new EventSource('/bridge/events', { withCredentials: true });
    // The browser reconnects by itself after a drop; nothing to do here.
    source.onerror = () => {};
  }
  return source;
}

function attach(name: string) {
  const es = ensureSource();
  if (!es || attached.has(name)) return;
  attached.add(name);
  es.addEventListener(name, (ev) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse((ev as MessageEvent).data);
    } catch {
      payload = (ev as MessageEvent).data;
    }
    for (const h of [...(handlers.get(name) ?? [])]) {
      try {
        h(payload);
      } catch (err) {
        console.error(`[bridge] handler for ${name} failed`, err);
      }
    }
  });
}

/** Subscribes to a backend event (unlimited deliveries); returns the unsubscribe function. */
export function onEvent(name: string, handler: Handler): () => void {
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name)!.add(handler);
  attach(name);
  return () => handlers.get(name)?.delete(handler);
}

/** Removes every listener of an event. */
export function offEvent(name: string): void {
  handlers.delete(name);
}

/** Connects the stream for every event that has listeners (after the mode is known). */
export function connectEvents(): void {
  for (const name of handlers.keys()) attach(name);
}

/** Stores files with the backend; answers the paths the facade methods take. */
export async function uploadFiles(files: File[]): Promise<string[]> {
  if (mode === 'sample') throw new DesktopOnlyError();
  const form = new FormData();
  for (const f of files) form.append('files', f, f.name);
  const res = await post('/bridge/upload', form, false);
  const body = (await res.json().catch(() => ({}))) as { paths?: string[]; error?: string };
  if (!res.ok || body.error) throw new BridgeError(body.error ?? `HTTP ${res.status}`);
  return body.paths ?? [];
}

/** Answers a dialog the backend asked the page to show; an empty list means cancelled. */
export async function answerDialog(id: string | number, paths: string[]): Promise<void> {
  const res = await post('/bridge/dialog', JSON.stringify({ id, paths }), true);
  if (!res.ok) throw new BridgeError(`HTTP ${res.status}`);
}
