import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

vi.mock('../src/lib/bridge', () => ({ call: vi.fn(async () => null), onEvent: () => () => {}, isSampleMode: () => false }));

import SpotList from '../src/components/spots/SpotList.svelte';
import { listState } from '../src/lib/liststate.svelte';

const spots = Array.from({ length: 1000 }, (_, i) => ({
  id: i + 1,
  codename: `Sektor-${String(i).padStart(4, '0')}`,
  latitude: 51,
  longitude: 7,
  status: i === 5 ? undefined : 'Visited',
  danger_level: i === 5 ? 'High' : 'Low',
}));

describe('spot list', () => {
  let app: ReturnType<typeof mount> | null = null;
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = '';
  });

  it('draws only the visible rows plus three on each side, 74 px apart', () => {
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(740);
    listState.result = spots;

    app = mount(SpotList, { target: document.body });
    flushSync();
    const rows = () => [...document.querySelectorAll<HTMLElement>('[aria-label^="Sektor "]')];
    expect(rows()).toHaveLength(14); // rows 0..10 visible, plus 3 below
    expect((document.querySelector('[data-testid=spot-list] > div') as HTMLElement).style.height).toBe('74000px');

    const viewport = document.querySelector<HTMLElement>('[data-testid=spot-list]')!;
    viewport.scrollTop = 7400;
    viewport.dispatchEvent(new Event('scroll'));
    flushSync();
    const labels = rows().map((r) => r.getAttribute('aria-label'));
    expect(labels[0]).toBe('Sektor Sektor-0097, Status Visited, Gefahr Low');
    expect(labels).toHaveLength(17); // 97..113
    expect(rows()[0].style.top).toBe(`${97 * 74}px`);
    listState.result = null;
  });

  it('labels rows without codename or status and shows the empty text', () => {
    listState.result = [{ id: 1, codename: '', latitude: 0, longitude: 0 }];
    app = mount(SpotList, { target: document.body });
    flushSync();
    const row = document.querySelector('[aria-label^="Sektor "]')!;
    expect(row.getAttribute('aria-label')).toBe('Sektor Unbenannt, Status Unbekannt, Gefahr Keine');
    expect(row.textContent).toContain('Ohne Codename');
    expect(row.textContent).toContain('Kein Klarname');
    listState.result = [];
    flushSync();
    expect(document.body.textContent).toContain('Keine Spots gefunden');
    listState.result = null;
  });
});
