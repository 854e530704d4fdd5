// File and message dialogs the backend asks the page to show in browser mode.

import { onEvent } from './bridge';

export interface DialogRequest {
  id: string | number;
  kind: string;
  title?: string;
  message?: string;
  default_name?: string;
  default_dir?: string;
  filters?: unknown;
}

class DialogStore {
  queue = $state.raw<DialogRequest[]>([]);
  push(req: DialogRequest) {
    this.queue = [...this.queue, req];
  }
  done(id: string | number) {
    this.queue = this.queue.filter((d) => d.id !== id);
  }
}

export const dialogStore = new DialogStore();
onEvent('shell:dialog', (req) => {
  if (req && typeof req === 'object' && 'id' in req) dialogStore.push(req as DialogRequest);
});
