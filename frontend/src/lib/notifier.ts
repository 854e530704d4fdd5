// Listeners of a store that are told after every change (outside Svelte's own reactivity,
// e.g. the map layers and the virtual list).
export class Notifier {
  #listeners = new Set<() => void>();

  subscribe(fn: () => void) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  notify() {
    for (const fn of this.#listeners) fn();
  }
}
