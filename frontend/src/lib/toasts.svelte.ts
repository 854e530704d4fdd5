import { DesktopOnlyError } from './sample';

// Toast messages: an ordered list plus the pending dismissal timers.

export type ToastKind = 'error' | 'warning' | 'success' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  detail: string | null;
  duration: number;
}

export const DEFAULT_DURATION: Record<ToastKind, number> = { error: 0, warning: 8000, success: 3500, info: 5000 };

class ToastStore {
  #toasts = $state.raw<Toast[]>([]);
  #timers = new Map<number, ReturnType<typeof setTimeout>>();
  #next = 1;
  #listeners = new Set<() => void>();

  get toasts() {
    return this.#toasts;
  }

  subscribe(fn: () => void) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  notify() {
    for (const fn of this.#listeners) fn();
  }

  showToast(kind: ToastKind, message: string, detail?: string | null, duration?: number): number {
    const id = this.#next++;
    const d = duration ?? DEFAULT_DURATION[kind];
    this.#toasts = [...this.#toasts, { id, kind, message, detail: detail ?? null, duration: d }];
    if (d > 0) this.#timers.set(id, setTimeout(() => this.dismissToast(id), d));
    this.notify();
    return id;
  }

  showError(message: string, error?: unknown): number {
    // Without the program behind the page, a refused action is a notice, shown once.
    if (error instanceof DesktopOnlyError) {
      const shown = this.#toasts.find((t) => t.kind === 'info' && t.message === error.message);
      return shown ? shown.id : this.showToast('info', error.message);
    }
    console.error(message, error);
    let detail: string | null = null;
    if (error instanceof Error) detail = error.message;
    else if (error !== undefined && error !== null) detail = String(error);
    return this.showToast('error', message, detail);
  }

  dismissToast(id: number) {
    const t = this.#timers.get(id);
    if (t) clearTimeout(t);
    this.#timers.delete(id);
    this.#toasts = this.#toasts.filter((x) => x.id !== id);
    this.notify();
  }

  dismissAll() {
    for (const t of this.#timers.values()) clearTimeout(t);
    this.#timers.clear();
    this.#toasts = [];
    this.notify();
  }
}

export const toastStore = new ToastStore();
