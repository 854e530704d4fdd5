// The update notice: a floating card that offers, downloads and installs a new version.
//
// Asked once per page life, 3 s after the main frame first shows: a version downloaded
// earlier in this program run opens the card ready to install; otherwise a newer version
// offered by the version file opens it with the offer. Check failures go to the console
// only; download and install failures show in the card. "update:progress" and
// "update:ready" from the backend drive the download. Closing the card hides it until the
// page is loaded again.

import { call, isSampleMode, onEvent } from './bridge';
import { toastStore } from './toasts.svelte';

export type UpdatePhase = 'hidden' | 'offer' | 'downloading' | 'ready' | 'failed';

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  release_date: string;
  changelog: string[] | null;
  size_bytes: number;
  error: string;
}

export interface UpdateProgress {
  loaded: number;
  total: number;
  percent: number;
}

export const CHECK_DELAY_MS = 3000;

/** Bytes as MiB with one decimal ("12.5 MB"); empty for 0 or less. */
export function sizeText(bytes: number | null | undefined): string {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '';
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** "Du nutzt 1.3.2 · 12.5 MB · 2026-12-01": the parts that are known. */
export function offerLine(info: UpdateInfo): string {
  let line = `Du nutzt ${info.current_version ?? ''}`;
  const size = sizeText(info.size_bytes);
  if (size) line += ` · ${size}`;
  if (info.release_date) line += ` · ${info.release_date}`;
  return line;
}

const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// Event payloads come from the backend; only numbers are taken, the percent kept in 0..100.
function progressFrom(payload: unknown): UpdateProgress {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  return {
    loaded: Math.max(0, num(p.loaded)),
    total: num(p.total),
    percent: Math.min(100, Math.max(0, Math.floor(num(p.percent)))),
  };
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : err ? String(err) : '');

export class UpdateNoticeState {
  #phase = $state<UpdatePhase>('hidden');
  #info = $state.raw<UpdateInfo | null>(null);
  #progress = $state.raw<UpdateProgress>({ loaded: 0, total: 0, percent: 0 });
  #error = $state('');
  #dismissed = $state(false);
  #applying = $state(false);
  #started = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #unsubscribe: Array<() => void> = [];

  get phase() {
    return this.#phase;
  }
  get info() {
    return this.#info;
  }
  get progress() {
    return this.#progress;
  }
  get error() {
    return this.#error;
  }
  get applying() {
    return this.#applying;
  }
  /** Whether the card is on screen. */
  get visible() {
    return this.#phase !== 'hidden' && !this.#dismissed;
  }

  /** Schedules the one check of this page life; later calls do nothing. */
  start(delayMs = CHECK_DELAY_MS): void {
    if (this.#started) return;
    this.#started = true;
    this.#unsubscribe = [
      onEvent('update:progress', (payload) => {
        if (this.#phase === 'downloading') this.#progress = progressFrom(payload);
      }),
      onEvent('update:ready', () => {
        if (this.#phase === 'downloading' || this.#phase === 'offer') this.#phase = 'ready';
      }),
    ];
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.check();
    }, delayMs);
  }

  async check(): Promise<void> {
    if (isSampleMode()) return;
    try {
      if (await call<boolean>('IsUpdateReady')) {
        this.#phase = 'ready';
        return;
      }
      const info = await call<UpdateInfo | null>('CheckForUpdate');
      if (!info) return;
      if (info.error) {
        console.info('[Update] Prüfung ohne Ergebnis:', info.error);
        return;
      }
      if (info.available) {
        this.#info = info;
        this.#phase = 'offer';
      }
    } catch (err) {
      console.error('[Update] Prüfung fehlgeschlagen', err);
    }
  }

  /** "Herunterladen" and "Erneut versuchen". */
  async download(): Promise<void> {
    if (this.#phase === 'downloading') return;
    const size = num(this.#info?.size_bytes);
    this.#progress = { loaded: 0, total: size > 0 ? size : 0, percent: 0 };
    this.#error = '';
    this.#phase = 'downloading';
    try {
      await call('DownloadUpdate');
      // The event normally came first; a dropped event stream must not leave the card waiting.
      if (this.#phase === 'downloading') this.#phase = 'ready';
    } catch (err) {
      this.#error = messageOf(err);
      this.#phase = 'failed';
    }
  }

  /** "Jetzt neu starten": the backend swaps the program file and ends the program. */
  async apply(): Promise<void> {
    if (this.#applying) return;
    this.#applying = true;
    try {
      await call('ApplyUpdate');
    } catch (err) {
      this.#error = messageOf(err);
      this.#phase = 'failed';
      this.#applying = false;
      toastStore.showError('Aktualisierung fehlgeschlagen.', err);
    }
  }

  /** Close buttons and "Später": hidden until the page is loaded again. */
  dismiss(): void {
    this.#dismissed = true;
  }

  /** For tests: back to a fresh page life. */
  reset(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    for (const off of this.#unsubscribe) off();
    this.#unsubscribe = [];
    this.#started = false;
    this.#phase = 'hidden';
    this.#info = null;
    this.#progress = { loaded: 0, total: 0, percent: 0 };
    this.#error = '';
    this.#dismissed = false;
    this.#applying = false;
  }
}

export const updateNotice = new UpdateNoticeState();
