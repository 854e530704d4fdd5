// State of the sidebar's list controls; lives as long as the page (the sidebar never leaves).

import type { Spot } from './types';

export type SortKey = 'name' | 'distance' | 'updated';

class ListState {
  search = $state('');
  sort = $state<SortKey>('name');
  status = $state('');
  category = $state('');
  danger = $state('');
  radius = $state(0);
  panelOpen = $state(false);
  result = $state.raw<Spot[] | null>(null);

  get activeFilters() {
    return (this.status ? 1 : 0) + (this.category ? 1 : 0) + (this.danger ? 1 : 0) + (this.radius > 0 ? 1 : 0);
  }

  reset() {
    this.status = '';
    this.category = '';
    this.danger = '';
    this.radius = 0;
    this.search = '';
    this.result = null;
  }
}

export const listState = new ListState();
