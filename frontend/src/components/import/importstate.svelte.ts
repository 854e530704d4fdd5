// importState: one import at a time — the file's preview, the user's choice in it, and the
// step it is in. The backend reads the file afresh for the import, so only the path and
// the chosen indices travel back.

import { call, uploadFiles } from '../../lib/bridge';
import { spotsStore } from '../../lib/spots.svelte';
import { toastStore } from '../../lib/toasts.svelte';
import {
  chosenDuplicates,
  chosenIndices,
  initialSelection,
  isImportFile,
  summary,
  type ImportItem,
  type ImportPreview,
} from './importpreview';

export type ImportStep = 'idle' | 'reading' | 'preview' | 'importing';

class ImportState {
  #step = $state<ImportStep>('idle');
  #path = '';
  #fileName = $state('');
  #items = $state.raw<ImportItem[]>([]);
  #duplicates = $state(0);
  selected = $state.raw<Set<number>>(new Set());
  category = $state('Industrial');
  status = $state('Unexplored');

  get step() { return this.#step; }
  get fileName() { return this.#fileName; }
  get items() { return this.#items; }
  get duplicates() { return this.#duplicates; }

  /** The open dialog (native, or the page's own upload in browser mode). */
  async pick() {
    if (this.#step !== 'idle') return;
    let path: string | null;
    try {
      path = await call<string | null>('SelectImportFile');
    } catch (err) {
      toastStore.showError('Datei konnte nicht ausgewählt werden.', err);
      return;
    }
    if (path) await this.open(path);
  }

  /** Files dropped onto the window: the first of a kind the import reads; false if none. */
  acceptsDrop(files: readonly File[]): boolean {
    return files.some((f) => isImportFile(f.name));
  }
  async drop(files: readonly File[]) {
    const file = files.find((f) => isImportFile(f.name));
    if (!file || this.#step !== 'idle') return;
    this.#step = 'reading';
    this.#fileName = file.name;
    let path: string | undefined;
    try {
      [path] = await uploadFiles([file]);
    } catch (err) {
      this.#step = 'idle';
      toastStore.showError('Datei konnte nicht übernommen werden.', err);
      return;
    }
    this.#step = 'idle';
    if (path) await this.open(path);
  }

  async open(path: string) {
    if (this.#step !== 'idle') return;
    this.#step = 'reading';
    this.#fileName = path.split(/[\\/]/).pop() ?? path;
    try {
      const p = await call<ImportPreview>('PreviewImport', path, false);
      this.#path = path;
      this.#fileName = p.file_name;
      this.#items = p.items ?? [];
      this.#duplicates = p.duplicates;
      this.selected = initialSelection(this.#items);
      this.#step = 'preview';
    } catch (err) {
      this.#step = 'idle';
      toastStore.showError('Datei kann nicht importiert werden.', err);
    }
  }

  cancel() {
    if (this.#step !== 'preview') return;
    this.#reset();
  }

  async run() {
    if (this.#step !== 'preview') return;
    const indices = chosenIndices(this.#items, this.selected);
    if (indices.length === 0) return;
    this.#step = 'importing';
    let ids: number[] | null;
    try {
      ids = await call<number[] | null>('ImportSpots', this.#path, {
        indices,
        category: this.category,
        status: this.status,
        routes_and_tracks: false,
      });
    } catch (err) {
      this.#step = 'preview';
      toastStore.showError('Import fehlgeschlagen, es wurde nichts importiert.', err);
      return;
    }
    const created = ids?.length ?? 0;
    const skippedDuplicates = this.#duplicates - chosenDuplicates(this.#items, this.selected);
    const [headline, detail] = summary(this.#fileName, created, this.#items.length, skippedDuplicates);
    this.#reset();
    toastStore.showToast('success', headline, detail);
    await spotsStore.loadSpots();
  }

  #reset() {
    this.#step = 'idle';
    this.#path = '';
    this.#items = [];
    this.#duplicates = 0;
    this.selected = new Set();
  }
}

export const importState = new ImportState();
