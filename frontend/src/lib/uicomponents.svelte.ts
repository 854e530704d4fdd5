// uiComponentsStore: the plug-ins' registered user-interface components.

import { call, onEvent } from './bridge';
import { Notifier } from './notifier';
import type { UIComponent } from './types';

class UIComponentsStore extends Notifier {
  #components = $state.raw<UIComponent[]>([]);
  get components() { return this.#components; }
  set(list: UIComponent[] | null) {
    this.#components = list ?? [];
    this.notify();
  }
  getComponentsByMount(mount: string) {
    return this.#components.filter((c) => c.mountPoint === mount);
  }
  async fetch() {
    try {
      this.set(await call<UIComponent[] | null>('GetRegisteredUIComponents'));
    } catch (err) {
      console.error('[plugins] components could not be read', err);
    }
  }
}

export const uiComponentsStore = new UIComponentsStore();
onEvent('plugins:ui_updated', (list) => uiComponentsStore.set(Array.isArray(list) ? list : null));
