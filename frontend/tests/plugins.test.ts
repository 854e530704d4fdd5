import { describe, expect, it, vi, type Mock } from 'vitest';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BOOTSTRAP, FOREIGN_PLUGIN, TOO_MANY, buildWorkspaceDoc, readRequest, WorkspaceChannel } from '../src/lib/pluginframe';
import { readPluginStates, sidebarTabs, stateLabel, workspaceFor, UNKNOWN_STATE } from '../src/lib/plugins';
import type { UIComponent } from '../src/lib/types';

const comp = (id: unknown, mountPoint: string, label = 'L', pluginName = 'a.js'): UIComponent =>
  ({ id, mountPoint, label, pluginName, icon: '', html: '' }) as UIComponent;

function fakeWindow() {
  return { postMessage: vi.fn() };
}
const msg = (source: unknown, data: unknown) => ({ source, data }) as MessageEvent;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('workspace channel', () => {
  function setup(send: Mock<(...args: any[]) => Promise<unknown>> = vi.fn(async () => ['spot'])) {
    const frame = fakeWindow();
    const channel = new WorkspaceChannel('mine.js', () => frame as unknown as Window, send);
    return { frame, channel, send };
  }
  const req = (extra: object = {}) => ({ type: 'quorvel:request', id: 1, method: 'spots.list', params: {}, ...extra });

  it('sends every request under the frame own plug-in name and answers once with the data', async () => {
    const { frame, channel, send } = setup();
    expect(channel.handle(msg(frame, req({ params: { id: 3 } })))).toBe(true);
    await flush();
    expect(send).toHaveBeenCalledWith('mine.js', 'spots.list', { id: 3 });
    expect(frame.postMessage).toHaveBeenCalledTimes(1);
    expect(frame.postMessage).toHaveBeenCalledWith({ type: 'quorvel:response', id: 1, data: ['spot'] }, '*');
  });

  it('refuses a message that names another plug-in without asking the backend', async () => {
    const { frame, channel, send } = setup();
    channel.handle(msg(frame, req({ id: 7, pluginName: 'osint_search.js' })));
    await flush();
    expect(send).not.toHaveBeenCalled();
    expect(frame.postMessage).toHaveBeenCalledWith({ type: 'quorvel:response', id: 7, error: FOREIGN_PLUGIN }, '*');
    // naming itself changes nothing
    channel.handle(msg(frame, req({ id: 8, pluginName: 'mine.js' })));
    await flush();
    expect(send).toHaveBeenCalledWith('mine.js', 'spots.list', {});
  });

  it('ignores messages from any other window and messages that are not requests', async () => {
    const { frame, channel, send } = setup();
    const other = fakeWindow();
    const ignored: [unknown, unknown][] = [
      [other, req()],
      [null, req()],
      [frame, 'spots.list'],
      [frame, null],
      [frame, [req()]],
      [frame, 42],
      [frame, { ...req(), type: 'quorvel:response' }],
      [frame, { ...req(), id: '1' }],
      [frame, { ...req(), id: 1.5 }],
      [frame, { ...req(), method: 5 }],
      [frame, { ...req(), method: '' }],
      [frame, { ...req(), method: 'x'.repeat(201) }],
    ];
    for (const [source, data] of ignored) expect(channel.handle(msg(source, data)), JSON.stringify(data)).toBe(false);
    await flush();
    expect(send).not.toHaveBeenCalled();
    expect(frame.postMessage).not.toHaveBeenCalled();
    expect(other.postMessage).not.toHaveBeenCalled();
  });

  it('passes the backend error text to the callback and treats odd params as none', async () => {
    const send = vi.fn(async () => {
      throw new Error("unauthorized: write permission (READ_WRITE) required for method 'spots.create'");
    });
    const { frame, channel } = setup(send);
    channel.handle(msg(frame, req({ id: 2, method: 'spots.create', params: ['codename'] })));
    await flush();
    expect(send).toHaveBeenCalledWith('mine.js', 'spots.create', {});
    expect(frame.postMessage).toHaveBeenCalledWith(
      { type: 'quorvel:response', id: 2, error: "unauthorized: write permission (READ_WRITE) required for method 'spots.create'" }, '*');
  });

  it('does not answer a frame that was replaced while the request ran', async () => {
    let current: ReturnType<typeof fakeWindow> = fakeWindow();
    const first = current;
    let release!: () => void;
    const send = vi.fn(() => new Promise<unknown>((r) => (release = () => r(1))));
    const channel = new WorkspaceChannel('mine.js', () => current as unknown as Window, send);
    channel.handle(msg(first, req()));
    current = fakeWindow();
    release();
    await flush();
    expect(first.postMessage).not.toHaveBeenCalled();
    expect(current.postMessage).not.toHaveBeenCalled();
  });

  it('caps the requests in flight and answers the excess with an error', async () => {
    const send = vi.fn(() => new Promise<unknown>(() => {}));
    const { frame, channel } = setup(send);
    for (let i = 1; i <= 33; i++) channel.handle(msg(frame, req({ id: i })));
    expect(send).toHaveBeenCalledTimes(32);
    expect(frame.postMessage).toHaveBeenCalledWith({ type: 'quorvel:response', id: 33, error: TOO_MANY }, '*');
  });

  it('reads a request only from a plain object of the right shape', () => {
    expect(readRequest({ type: 'quorvel:request', id: 4, method: 'spots.get', params: { id: 2 } })).toEqual({ id: 4, method: 'spots.get', params: { id: 2 } });
    expect(readRequest({ type: 'quorvel:request', id: 4, method: 'spots.get', params: 'x' })?.params).toEqual({});
  });
});

describe('workspace document', () => {
  const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');

  it('leaves only the bootstrap as a runnable script and keeps the plug-in scripts in order', () => {
    const html = `<p onclick="x()">Hallo</p><script>var a = 1;</script><script src="https://cdn.example/x.js"></script>
      <script type="module">import x from './y.js';</script><script type="application/json">{"k":1}</script><script>log("</scr" + "ipt>")</script>`;
    const out = parse(buildWorkspaceDoc(html));
    const scripts = Array.from(out.querySelectorAll('script'));
    const runnable = scripts.filter((s) => ['', 'text/javascript', 'module'].includes(s.getAttribute('type') ?? ''));
    expect(runnable).toHaveLength(1);
    expect(runnable[0].textContent).toBe(BOOTSTRAP);
    expect(out.head.querySelector('script')).toBe(runnable[0]);
    const parked = scripts.filter((s) => s.getAttribute('type') === 'text/x-quorvel-script');
    expect(parked.map((s) => [s.textContent, s.getAttribute('data-src'), s.getAttribute('data-module')])).toEqual([
      ['var a = 1;', null, null],
      ['', 'https://cdn.example/x.js', null],
      ["import x from './y.js';", null, '1'],
      ['log("</scr" + "ipt>")', null, null],
    ]);
    expect(out.querySelector('script[type="application/json"]')?.textContent).toBe('{"k":1}');
  });

  it('parks style elements and style attributes for the bootstrap to adopt', () => {
    const out = parse(buildWorkspaceDoc('<style>p { color: red }</style><p style="margin: 0">x</p>'));
    expect(out.querySelectorAll('style, [style]')).toHaveLength(0);
    const sheets = Array.from(out.querySelectorAll('template[data-quorvel-style]')).map((t) => (t as HTMLTemplateElement).content.textContent);
    expect(sheets[sheets.length - 1]).toBe('p { color: red }');
    expect(out.querySelector('p')?.getAttribute('data-quorvel-style-attr')).toBe('margin: 0');
  });

  it('runs nothing of the markup in the page while building it', () => {
    (window as unknown as { __ran?: boolean }).__ran = false;
    buildWorkspaceDoc('<img src="x" onerror="window.__ran = true"><script>window.__ran = true</script>');
    expect((window as unknown as { __ran?: boolean }).__ran).toBe(false);
  });

  it('matches the hash the page policy allows', () => {
    const policy = readFileSync(join(__dirname, '../../src/server/page_policy.cpp'), 'utf8');
    const hash = createHash('sha256').update(BOOTSTRAP, 'utf8').digest('base64');
    expect(policy).toContain(`'sha256-${hash}'`);
    expect(/^[\x20-\x7e\n]*$/.test(BOOTSTRAP)).toBe(true);
  });
});

describe('plug-in tabs and workspaces', () => {
  it('makes sidebar tabs in list order and keeps reserved and empty ids out', () => {
    const list = [
      comp('karte', 'sidebar_tabs', 'Karte'), comp('osint', 'sidebar_tabs'), comp('karte', 'main_workspace'),
      comp('settings', 'sidebar_tabs'), comp('', 'sidebar_tabs'), comp('zweite', 'sidebar_tabs', 'Zweite'), comp('karte', 'sidebar_tabs', 'Noch mal'),
    ];
    expect(sidebarTabs(list).map((c) => c.label)).toEqual(['Karte', 'Zweite', 'Noch mal']);
  });

  it.each([
    ['karte', 'karte-ws'],
    ['osint', null], // the built-in finder wins whatever the plug-ins register
    ['spots', null],
    ['ohne', null], // a tab without workspace falls back to the spot view
    ['nur-tab', null],
  ])('view mode %s shows workspace %s', (mode, expected) => {
    const list = [
      { ...comp('karte', 'main_workspace'), html: 'karte-ws' }, { ...comp('osint', 'main_workspace'), html: 'osint-ws' },
      { ...comp('spots', 'main_workspace'), html: 'spots-ws' }, comp('ohne', 'sidebar_tabs'), comp('nur-tab', 'sidebar_tabs'),
    ];
    expect(workspaceFor(mode, list)?.html ?? null).toBe(expected);
  });
});

describe('add-on states', () => {
  it.each([
    [{ enabled: true, permissions: ['READ_ONLY'] }, '🔓 Lese-Zugriff (Strict)', 'blue', 'AKTIV'],
    [{ enabled: true, permissions: ['READ_ONLY', 'READ_WRITE'] }, '⚡ Lese- & Schreibrechte', 'amber', 'AKTIV'],
    [{ enabled: true, permissions: ['SYSTEM_ADMIN'] }, '⚡ Lese- & Schreibrechte', 'amber', 'AKTIV'],
    [{ enabled: false, permissions: ['READ_WRITE'] }, '💤 Inaktiv', 'muted', 'INAKTIV'],
    [UNKNOWN_STATE, '🔓 Lese-Zugriff (Strict)', 'blue', 'AKTIV'],
  ])('%j is shown as %s', (state, label, tone, mark) => {
    expect(stateLabel(state)).toEqual({ label, tone, mark });
  });

  it('asks one plug-in after the other and takes an empty permission list as read-only', async () => {
    const order: string[] = [];
    const answers: Record<string, unknown> = {
      GetLoadedPlugins: ['a.js', 'b.js'],
      'GetPluginPermissions a.js': null, 'IsPluginEnabled a.js': true,
      'GetPluginPermissions b.js': ['READ_WRITE'], 'IsPluginEnabled b.js': false,
    };
    let inFlight = 0;
    const call = async <T,>(method: string, ...args: unknown[]): Promise<T> => {
      const key = [method, ...args].join(' ');
      order.push(key);
      expect(++inFlight).toBe(1);
      await flush();
      inFlight--;
      return answers[key] as T;
    };
    const { names, states } = await readPluginStates(call);
    expect(order).toEqual(['GetLoadedPlugins', 'GetPluginPermissions a.js', 'IsPluginEnabled a.js', 'GetPluginPermissions b.js', 'IsPluginEnabled b.js']);
    expect(names).toEqual(['a.js', 'b.js']);
    expect(states.get('a.js')).toEqual({ enabled: true, permissions: ['READ_ONLY'] });
    expect(states.get('b.js')).toEqual({ enabled: false, permissions: ['READ_WRITE'] });
  });

  it('treats an absent plug-in list as none', async () => {
    const { names } = await readPluginStates(async <T,>() => null as T);
    expect(names).toEqual([]);
  });
});
