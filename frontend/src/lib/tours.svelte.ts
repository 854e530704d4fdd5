// toursStore: the tours and the selected tour with its ordered spots.

import { call } from './bridge';
import { Notifier } from './notifier';
import { todayUtc } from './format';
import { toastStore } from './toasts.svelte';
import type { Tour } from './types';

let loaded = false;

class ToursStore extends Notifier {
  #tours = $state.raw<Tour[]>([]);
  #selected = $state.raw<Tour | null>(null);
  #editorOpen = $state(false);
  #editing = $state.raw<Tour | null>(null);

  getTours() { return this.#tours; }
  getSelectedTour() { return this.#selected; }
  isTourEditorOpen() { return this.#editorOpen; }
  getEditingTour() { return this.#editing; }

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
    try {
      this.#tours = (await call<Tour[] | null>('GetAllTours')) ?? [];
      this.notify();
    } catch (err) {
      toastStore.showError('Touren konnten nicht geladen werden.', err);
    }
  }

  async selectTour(tour: Tour | null) {
    if (!tour) {
      this.#selected = null;
      this.notify();
      return;
    }
    try {
      this.#selected = await call<Tour | null>('GetTourByID', tour.id);
      this.notify();
    } catch (err) {
      toastStore.showError('Tour konnte nicht geöffnet werden.', err);
    }
  }

  async saveTour(tour: Tour) {
    let id = tour.id;
    try {
      if (id) await call('UpdateTour', { ...tour });
      else id = await call<number>('CreateTour', { ...tour });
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
    if (this.#selected?.id === id) this.#selected = null;
    await this.loadTours();
  }

  async updateTourSpots(tourId: number, spotIds: number[]) {
    try {
      await call('UpdateTourSpots', tourId, spotIds);
    } catch (err) {
      toastStore.showError('Spots der Tour konnten nicht aktualisiert werden.', err);
      throw err;
    }
    if (this.#selected?.id === tourId) await this.selectTour(this.#selected);
  }
}

export const toursStore = new ToursStore();
