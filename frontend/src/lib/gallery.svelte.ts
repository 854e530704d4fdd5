// Photos of the selected spot, shared by the gallery tab and the photo pickers of the
// log and timeline forms; plus the enlarged photo.

import { call } from './bridge';
import type { Media } from './types';

class GalleryState {
  photos = $state.raw<Media[]>([]);
  loading = $state(false);
  viewing = $state<string | null>(null);
  #spotId = 0;
  #generation = 0;

  async load(spotId: number, force = false) {
    if (!force && spotId === this.#spotId) return;
    this.#spotId = spotId;
    const gen = ++this.#generation;
    this.photos = [];
    if (!spotId) return;
    this.loading = true;
    try {
      const list = await call<Media[] | null>('GetMediaForSpot', spotId);
      if (gen === this.#generation) this.photos = list ?? [];
    } catch (err) {
      console.error('[gallery] photos could not be read', err);
    } finally {
      if (gen === this.#generation) this.loading = false;
    }
  }

  add(m: Media) {
    this.photos = [...this.photos, m];
  }
  remove(id: number) {
    this.photos = this.photos.filter((p) => p.id !== id);
  }
}

export const galleryState = new GalleryState();
