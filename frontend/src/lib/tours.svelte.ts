// toursStore: the tours, their member counts, the selected tour with its ordered spots, the
// tour editor and the exports.

import { call } from './bridge';
import { Notifier } from './notifier';
import { todayUtc } from './format';
import { toastStore } from './toasts.svelte';
import { suggestedFileName } from './tourplan';
import type { Tour } from './types';

let loaded = false;

const EXPORTS = {
  gpx: { method: 'ExportTourToGPX', dialog: 'GPX Route speichern', pattern: '*.gpx', done: 'GPX-Route exportiert.', failed: 'GPX-Export fehlgeschlagen.' },
  kml: { method: 'ExportTourToKML', dialog: 'Google Earth KML speichern', pattern: '*.kml', done: 'KML-Route exportiert.', failed: 'KML-Export fehlgeschlagen.' },
} as const;

class ToursStore extends Notifier {
  #tours = $state.raw<Tour[]>([]);
  // Member count per tour id; the tour list itself carries no members.
  #counts = $state.raw<Record<string, number>>({});
  #selected = $state.raw<Tour | null>(null);
  #editorOpen = $state(false);
  #editing = $state.raw<Tour | null>(null);
  // Answers of selectTour that arrive after a newer request are dropped.
  #selectGeneration = 0;

  getTours() { return this.#tours; }
  getSelectedTour() { return this.#selected; }
  isTourEditorOpen() { return this.#editorOpen; }
  getEditingTour() { return this.#editing; }
  /** Number of spots in the tour (0 when none or not known). */
  getSpotCount(id: number | undefined) { return id === undefined ? 0 : (this.#counts[String(id)] ?? 0); }

  openTourEditor(tour: Tour | null) {
    this.#editing = tour ? { ...tour } : { title: '', description: '', spots: [], planned_date: todayUtc() };
    this.#editorOpen = true;
    this.notify();
  }
  closeTourEditor() { this.#editing = null; this.#editorOpen = false; this.notify(); }

  async ensureLoaded() {
    if (loaded) return;
    loaded = true;
    await this.loadTours();
  }

  async loadTours() {
    const counts = this.#loadCounts();
    try {
      this.#tours = (await call<Tour[] | null>('GetAllTours')) ?? [];
      this.notify();
    } catch (err) {
      toastStore.showError('Touren konnten nicht geladen werden.', err);
    }
    await counts;
  }

  // The badges are a convenience: a failure leaves the previous counts and is only logged.
  async #loadCounts() {
    try {
      const counts = await call<Record<string, number> | null>('GetTourSpotCounts');
      this.#counts = counts && typeof counts === 'object' ? counts : {};
      this.notify();
    } catch (err) {
      console.error('[tours] member counts could not be read', err);
    }
  }

  async selectTour(tour: Tour | null) {
    const gen = ++this.#selectGeneration;
    if (!tour) {
      this.#selected = null;
      this.notify();
      return;
    }
    try {
      const answer = await call<Tour | null>('GetTourByID', tour.id);
      if (gen !== this.#selectGeneration) return;
      this.#selected = answer;
      this.notify();
    } catch (err) {
      toastStore.showError('Tour konnte nicht geöffnet werden.', err);
    }
  }

  async saveTour(tour: Tour) {
    let id = tour.id;
    // The member list is written only through updateTourSpots.
    const { spots: _members, ...fields } = tour;
    try {
      if (id) await call('UpdateTour', fields);
      else id = await call<number>('CreateTour', fields);
    } catch (err) {
      toastStore.showError('Tour konnte nicht gespeichert werden.', err);
      throw err;
    }
    await this.loadTours();
    const reloaded = this.#tours.find((t) => t.id === id);
    await this.selectTour(reloaded ?? null);
  }

  async deleteTour(id: number) {
    try {
      await call('DeleteTour', id);
    } catch (err) {
      toastStore.showError('Tour konnte nicht gelöscht werden.', err);
      throw err;
    }
    if (this.#selected?.id === id) {
      this.#selectGeneration++;
      this.#selected = null;
    }
    await this.loadTours();
  }

  async updateTourSpots(tourId: number, spotIds: number[]) {
    try {
      await call('UpdateTourSpots', tourId, spotIds);
    } catch (err) {
      toastStore.showError('Spots der Tour konnten nicht aktualisiert werden.', err);
      throw err;
    }
    const counts = this.#loadCounts();
    if (this.#selected?.id === tourId) await this.selectTour(this.#selected);
    await counts;
  }

  exportTourToGPX(tourId: number, title: string) { return this.#export('gpx', tourId, title); }
  exportTourToKML(tourId: number, title: string) { return this.#export('kml', tourId, title); }

  async #export(kind: keyof typeof EXPORTS, tourId: number, title: string) {
    const e = EXPORTS[kind];
    try {
      const path = await call<string | null>('SelectSaveFile', e.dialog, suggestedFileName(title ?? '', kind), e.pattern);
      if (!path) return;
      await call(e.method, tourId, path);
      toastStore.showToast('success', e.done, path);
    } catch (err) {
      toastStore.showError(e.failed, err);
    }
  }
}

export const toursStore = new ToursStore();
