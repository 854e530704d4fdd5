// Plug-in workspaces: the document a sandboxed frame shows, and the page's end of the
// message channel to it.
//
// The frame is `sandbox="allow-scripts"` without allow-same-origin, so its origin is
// opaque: it cannot touch the page, its stores, cookies or storage, and its own requests
// to the UI server carry "Origin: null", which the server refuses. A srcdoc document
// inherits the page's Content-Security-Policy, which runs no inline script except the
// bootstrap below (allowed by its hash) and scripts from blob: addresses. So the page
// parks the plug-in's scripts and styles as inert elements, and the bootstrap starts the
// scripts from blob: addresses in document order and adopts the styles through CSSOM.
//
// Wire format, frame → page:  {type: "quorvel:request", id, method, params}
//              page → frame:  {type: "quorvel:response", id, data} | {..., id, error}
// The plug-in name is never part of a request: the page binds it to the frame's component.

/** The one inline script a workspace runs. Its sha-256 is in the page's policy; plain
 * ASCII so that no encoding step can change the hashed bytes. */
export const BOOTSTRAP = `(function () {
  var parentWin = window.parent, pending = {}, seq = 0;
  window.log = function (text) { console.log('[Quorvel Plugin Log]:', String(text)); };
  window.quorvel = { request: function (method, params, callback) {
    var id = ++seq;
    if (typeof callback === 'function') pending[id] = callback;
    try {
      parentWin.postMessage({ type: 'quorvel:request', id: id, method: String(method), params: params }, '*');
    } catch (err) {
      delete pending[id];
      if (typeof callback === 'function') callback({ error: 'Parameter nicht \\u00fcbertragbar: ' + String(err && err.message || err) });
    }
  } };
  window.addEventListener('message', function (ev) {
    var d = ev.data;
    if (ev.source !== parentWin || !d || d.type !== 'quorvel:response' || !pending[d.id]) return;
    var cb = pending[d.id];
    delete pending[d.id];
    cb(typeof d.error === 'string' ? { error: d.error } : { data: d.data });
  });
  function adoptStyle(el) {
    var css = el.getAttribute('style');
    if (css) el.style.cssText = css;
  }
  function adoptSheet(text) {
    try {
      var sheet = new CSSStyleSheet();
      sheet.replaceSync(text);
      document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
    } catch (err) { console.error('[Quorvel Plugin Log]: Stylesheet abgelehnt', err); }
  }
  function start() {
    var i, el, list = document.querySelectorAll('template[data-quorvel-style]');
    for (i = 0; i < list.length; i++) adoptSheet(list[i].content.textContent);
    list = document.querySelectorAll('[data-quorvel-style-attr]');
    for (i = 0; i < list.length; i++) list[i].style.cssText = list[i].getAttribute('data-quorvel-style-attr');
    new MutationObserver(function (records) {
      records.forEach(function (r) {
        r.addedNodes.forEach(function (n) {
          if (n.nodeType !== 1) return;
          if (n.tagName === 'STYLE') adoptSheet(n.textContent);
          adoptStyle(n);
          n.querySelectorAll('[style]').forEach(adoptStyle);
          n.querySelectorAll('style').forEach(function (s) { adoptSheet(s.textContent); });
        });
      });
    }).observe(document.documentElement, { childList: true, subtree: true });
    list = document.querySelectorAll('script[type="text/x-quorvel-script"]');
    for (i = 0; i < list.length; i++) {
      var parked = list[i], s = document.createElement('script');
      if (parked.getAttribute('data-module') === '1') s.type = 'module';
      s.async = false;
      s.src = parked.hasAttribute('data-src') ? parked.getAttribute('data-src')
        : URL.createObjectURL(new Blob([parked.textContent], { type: 'text/javascript' }));
      parked.parentNode.replaceChild(s, parked);
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();`;

const BASE_STYLE =
  ':root { color-scheme: dark; color: #e4e4e7; font: 15px/1.5 system-ui, sans-serif; } ' +
  'body { margin: 0; padding: 1rem 1.2rem; } a { color: #fbbf24; }';

const JS_TYPES = new Set([
  '', 'text/javascript', 'application/javascript', 'application/ecmascript', 'application/x-ecmascript',
  'application/x-javascript', 'text/ecmascript', 'text/jscript', 'text/livescript', 'text/x-ecmascript', 'text/x-javascript',
]);

/**
 * The srcdoc of a workspace: the component's markup with its scripts and styles parked,
 * the bootstrap first in the head. Parsing happens in an inert document: nothing of the
 * markup runs or loads in the page.
 */
export function buildWorkspaceDoc(html: string): string {
  const doc = new DOMParser().parseFromString(String(html ?? ''), 'text/html');
  for (const s of Array.from(doc.querySelectorAll('script'))) {
    const type = (s.getAttribute('type') ?? '').trim().toLowerCase();
    const module = type === 'module';
    if (!module && !JS_TYPES.has(type)) continue; // a data block stays as it is
    const parked = doc.createElement('script');
    parked.setAttribute('type', 'text/x-quorvel-script');
    if (module) parked.setAttribute('data-module', '1');
    if (s.hasAttribute('src')) parked.setAttribute('data-src', s.getAttribute('src') ?? '');
    else parked.textContent = s.textContent;
    s.replaceWith(parked);
  }
  for (const st of Array.from(doc.querySelectorAll('style'))) {
    const t = doc.createElement('template');
    t.setAttribute('data-quorvel-style', '');
    t.content.append(doc.createTextNode(st.textContent ?? ''));
    st.replaceWith(t);
  }
  for (const el of Array.from(doc.querySelectorAll('[style]'))) {
    el.setAttribute('data-quorvel-style-attr', el.getAttribute('style') ?? '');
    el.removeAttribute('style');
  }
  // Readable defaults on the dark frame; the plug-in's own styles come later and win.
  const base = doc.createElement('template');
  base.setAttribute('data-quorvel-style', '');
  base.content.append(doc.createTextNode(BASE_STYLE));
  doc.head.prepend(base);
  const boot = doc.createElement('script');
  boot.textContent = BOOTSTRAP;
  doc.head.prepend(boot);
  const charset = doc.createElement('meta');
  charset.setAttribute('charset', 'utf-8');
  doc.head.prepend(charset);
  return '<!doctype html>\n' + doc.documentElement.outerHTML;
}

export interface WorkspaceRequest {
  id: number;
  method: string;
  params: Record<string, unknown>;
  /** A plug-in name the message carried; requests never choose one. */
  namedPlugin?: unknown;
}

const MAX_METHOD = 200;

/** The request in a message, or null when the message is not one (then it is ignored). */
export function readRequest(data: unknown): WorkspaceRequest | null {
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return null;
  const d = data as Record<string, unknown>;
  if (d.type !== 'quorvel:request') return null;
  if (typeof d.id !== 'number' || !Number.isSafeInteger(d.id)) return null;
  if (typeof d.method !== 'string' || d.method === '' || d.method.length > MAX_METHOD) return null;
  const p = d.params;
  // The gateway treats anything but a map as no parameters at all.
  const params = typeof p === 'object' && p !== null && !Array.isArray(p) ? (p as Record<string, unknown>) : {};
  const req: WorkspaceRequest = { id: d.id, method: d.method, params };
  if ('pluginName' in d) req.namedPlugin = d.pluginName;
  return req;
}

export const FOREIGN_PLUGIN = 'Anfrage abgelehnt: ein Arbeitsbereich spricht nur für sein eigenes Add-on.';
export const TOO_MANY = 'Zu viele gleichzeitige Anfragen.';
const MAX_PENDING = 32;

type Send = (pluginName: string, method: string, params: Record<string, unknown>) => Promise<unknown>;

/**
 * The page's end of one workspace's channel. Only messages whose source is the frame's
 * own window count; every request goes out under the component's plug-in name, and
 * every accepted request gets exactly one answer, data or error text.
 */
export class WorkspaceChannel {
  #pending = 0;
  constructor(
    private readonly pluginName: string,
    private readonly frameWindow: () => Window | null | undefined,
    private readonly send: Send,
  ) {}

  /** Handles a window "message" event; true when it was a request of this frame. */
  handle(ev: MessageEvent): boolean {
    const target = this.frameWindow();
    if (!target || ev.source !== target) return false;
    const req = readRequest(ev.data);
    if (!req) return false;
    if (req.namedPlugin !== undefined && req.namedPlugin !== this.pluginName) {
      console.warn('[plugins] Anfrage mit fremdem Add-on-Namen abgelehnt', this.pluginName, req.namedPlugin);
      this.#answer(target, req.id, { error: FOREIGN_PLUGIN });
      return true;
    }
    if (this.#pending >= MAX_PENDING) {
      this.#answer(target, req.id, { error: TOO_MANY });
      return true;
    }
    this.#pending++;
    this.send(this.pluginName, req.method, req.params)
      .then(
        (data) => ({ data: data ?? null }),
        (err) => ({ error: err instanceof Error ? err.message : String(err) }),
      )
      .then((reply) => {
        this.#pending--;
        // The frame may have been replaced meanwhile; answer only the window that asked.
        if (this.frameWindow() === target) this.#answer(target, req.id, reply);
      });
    return true;
  }

  #answer(target: Window, id: number, reply: { data?: unknown; error?: string }) {
    try {
      target.postMessage({ type: 'quorvel:response', id, ...reply }, '*');
    } catch (err) {
      // An answer that cannot be cloned still has to reach the callback.
      target.postMessage({ type: 'quorvel:response', id, error: String((err as Error)?.message ?? err) }, '*');
    }
  }
}
