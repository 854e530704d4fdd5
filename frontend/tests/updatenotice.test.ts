import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

const backend = vi.hoisted(() => ({
  call: vi.fn(),
  handlers: new Map<string, Set<(payload: unknown) => void>>(),
}));
vi.mock('../src/lib/bridge', () => ({
  call: backend.call,
  isSampleMode: () => false,
  onEvent: (name: string, fn: (payload: unknown) => void) => {
    if (!backend.handlers.has(name)) backend.handlers.set(name, new Set());
    backend.handlers.get(name)!.add(fn);
    return () => backend.handlers.get(name)?.delete(fn);
  },
}));

import UpdateNotice from '../src/components/shell/UpdateNotice.svelte';
import { offerLine, sizeText, updateNotice, type UpdateInfo } from '../src/lib/updatenotice.svelte';
import { toastStore } from '../src/lib/toasts.svelte';

const emit = (name: string, payload: unknown) => {
  for (const fn of backend.handlers.get(name) ?? []) fn(payload);
  flushSync();
};

const OFFER: UpdateInfo = {
  available: true,
  current_version: '1.3.2',
  latest_version: '1.4.0',
  release_date: '2026-12-01',
  changelog: ['Neu: Export', '<img src=x onerror=alert(1)> bleibt Text'],
  size_bytes: 13107200,
  error: '',
};

// Answers the facade methods from a table; a function value runs with the call's args.
function answer(table: Record<string, unknown>) {
  backend.call.mockImplementation(async (method: string) => {
    if (!(method in table)) throw new Error(`unexpected call ${method}`);
    const v = table[method];
    if (v instanceof Error) throw v;
    return typeof v === 'function' ? (v as () => unknown)() : v;
  });
}
const calledMethods = () => backend.call.mock.calls.map((c) => c[0]);
const card = () => document.querySelector<HTMLElement>('[data-testid=update-notice]');
const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name) as HTMLButtonElement;

describe('update notice', () => {
  let app: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    backend.call.mockReset();
    updateNotice.reset();
    toastStore.dismissAll();
  });
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = '';
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function show(table: Record<string, unknown>) {
    answer(table);
    app = mount(UpdateNotice, { target: document.body });
    flushSync();
    await vi.advanceTimersByTimeAsync(3000);
    flushSync();
  }

  it('asks 3 s after it is shown, once per page life, and keeps check failures in the console', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const cases: Array<{ name: string; table: Record<string, unknown>; phase: string; calls: string[] }> = [
      { name: 'ready from before', table: { IsUpdateReady: true }, phase: 'ready', calls: ['IsUpdateReady'] },
      { name: 'offer', table: { IsUpdateReady: false, CheckForUpdate: OFFER }, phase: 'offer', calls: ['IsUpdateReady', 'CheckForUpdate'] },
      { name: 'not newer', table: { IsUpdateReady: false, CheckForUpdate: { ...OFFER, available: false } }, phase: 'hidden', calls: ['IsUpdateReady', 'CheckForUpdate'] },
      { name: 'check error', table: { IsUpdateReady: false, CheckForUpdate: { ...OFFER, error: 'Update-Server antwortete mit HTTP 404.' } }, phase: 'hidden', calls: ['IsUpdateReady', 'CheckForUpdate'] },
      { name: 'call refused', table: { IsUpdateReady: new Error('Backend nicht erreichbar') }, phase: 'hidden', calls: ['IsUpdateReady'] },
    ];
    for (const c of cases) {
      updateNotice.reset();
      backend.call.mockReset();
      answer(c.table);
      updateNotice.start();
      updateNotice.start();
      await vi.advanceTimersByTimeAsync(2999);
      expect(backend.call, c.name).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(calledMethods(), c.name).toEqual(c.calls);
      expect(updateNotice.phase, c.name).toBe(c.phase);
      expect(updateNotice.visible, c.name).toBe(c.phase !== 'hidden');
    }
    expect(info).toHaveBeenCalledWith('[Update] Prüfung ohne Ergebnis:', 'Update-Server antwortete mit HTTP 404.');
    expect(error).toHaveBeenCalledTimes(1);
    expect(toastStore.toasts).toEqual([]);
  });

  it('offers the version with its line and changelog, shown as text', async () => {
    await show({ IsUpdateReady: false, CheckForUpdate: OFFER });
    expect(card()?.dataset.phase).toBe('offer');
    expect(card()?.querySelector('h2')?.textContent).toBe('Version 1.4.0 verfügbar');
    expect(card()?.textContent).toContain('Du nutzt 1.3.2 · 12.5 MB · 2026-12-01');
    expect(document.querySelector('[data-testid=update-changelog]')).toBeNull();
    button('Was ist neu?').click();
    flushSync();
    const items = [...document.querySelectorAll('[data-testid=update-changelog] li')].map((li) => li.textContent);
    expect(items).toEqual(OFFER.changelog);
    expect(document.querySelector('img')).toBeNull();
    const close = button('Update-Hinweis ausblenden');
    expect(close.title).toBe('Später erinnern');
    close.click();
    flushSync();
    expect(card()).toBeNull();
  });

  it('follows the download through progress and ready to the restart', async () => {
    let finish: (v: null) => void = () => {};
    await show({
      IsUpdateReady: false,
      CheckForUpdate: OFFER,
      DownloadUpdate: () => new Promise((r) => (finish = r)),
      ApplyUpdate: null,
    });
    button('Herunterladen').click();
    flushSync();
    expect(card()?.dataset.phase).toBe('downloading');
    expect(card()?.textContent).toContain('Wird geladen…');
    expect(document.querySelector('[data-testid=update-percent]')?.textContent).toBe('0 %');
    expect(document.querySelector('[data-testid=update-bytes]')?.textContent).toBe('0.0 MB von 12.5 MB');
    expect(card()?.textContent).toContain('Du kannst weiterarbeiten.');

    emit('update:progress', { loaded: 4915200, total: 13107200, percent: 37 });
    expect(document.querySelector('[data-testid=update-percent]')?.textContent).toBe('37 %');
    expect(document.querySelector('[data-testid=update-bytes]')?.textContent).toBe('4.7 MB von 12.5 MB');
    expect(document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')).toBe('37');
    // Without a known size there is no "von" line.
    emit('update:progress', { loaded: 100, total: -1, percent: 0 });
    expect(document.querySelector('[data-testid=update-bytes]')).toBeNull();

    emit('update:ready', '1.4.0');
    expect(card()?.dataset.phase).toBe('ready');
    expect(card()?.textContent).toContain('Quorvel wird geschlossen, aktualisiert und neu gestartet. Deine Daten bleiben erhalten.');
    finish(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(card()?.dataset.phase).toBe('ready');

    expect(button('Später').title).toBe('Beim nächsten Start erinnern');
    button('Jetzt neu starten').click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(calledMethods()).toEqual(['IsUpdateReady', 'CheckForUpdate', 'DownloadUpdate', 'ApplyUpdate']);
    expect(button('Jetzt neu starten').disabled).toBe(true);
  });

  it('shows download and install failures and retries', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const results: unknown[] = [new Error('Prüfsumme stimmt nicht überein — Download verworfen'), null];
    await show({
      IsUpdateReady: false,
      CheckForUpdate: { ...OFFER, size_bytes: 0, release_date: '', changelog: null },
      DownloadUpdate: () => {
        const r = results.shift();
        if (r instanceof Error) throw r;
        return r;
      },
      ApplyUpdate: new Error('Die heruntergeladene Datei ist nicht mehr auffindbar'),
    });
    expect(card()?.textContent).toContain('Du nutzt 1.3.2');
    expect(card()?.textContent).not.toContain('·');
    expect(document.body.textContent).not.toContain('Was ist neu?');

    button('Herunterladen').click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(card()?.dataset.phase).toBe('failed');
    expect(card()?.querySelector('h2')?.textContent).toBe('Aktualisierung fehlgeschlagen');
    expect(document.querySelector('[data-testid=update-error]')?.textContent).toBe('Prüfsumme stimmt nicht überein — Download verworfen');

    // The event stream may have missed "update:ready": the answer alone gives the ready state.
    button('Erneut versuchen').click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(card()?.dataset.phase).toBe('ready');

    button('Jetzt neu starten').click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(card()?.dataset.phase).toBe('failed');
    expect(document.querySelector('[data-testid=update-error]')?.textContent).toBe('Die heruntergeladene Datei ist nicht mehr auffindbar');
    expect(toastStore.toasts.map((t) => [t.kind, t.message])).toEqual([['error', 'Aktualisierung fehlgeschlagen.']]);
    button('Meldung ausblenden').click();
    flushSync();
    expect(card()).toBeNull();
  });

  it('writes sizes in MB with one decimal and the offer line with what is known', () => {
    const sizes: Array<[number | null, string]> = [[0, ''], [-5, ''], [null, ''], [1048576, '1.0 MB'], [13107200, '12.5 MB'], [157286400, '150.0 MB']];
    for (const [bytes, text] of sizes) expect(sizeText(bytes), String(bytes)).toBe(text);
    expect(offerLine({ ...OFFER, size_bytes: 0 })).toBe('Du nutzt 1.3.2 · 2026-12-01');
    expect(offerLine({ ...OFFER, release_date: '' })).toBe('Du nutzt 1.3.2 · 12.5 MB');
  });
});
