import { describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

const backend = vi.hoisted(() => ({ call: vi.fn() }));
vi.mock('../src/lib/bridge', () => ({ call: backend.call, onEvent: () => () => {}, isSampleMode: () => false }));

import SpotEditor from '../src/components/spots/SpotEditor.svelte';
import { spotsStore } from '../src/lib/spots.svelte';
import { answerTable } from './support/table';

describe('spot editor', () => {
  it('saves a spot whose position has more decimals than the field steps', async () => {
    backend.call.mockImplementation(async (method: string) => (method === 'GetSpotByID' ? null : method === 'GetSpotTable' ? answerTable([]) : null));
    spotsStore.openEditor({ id: 7, codename: 'Fein', latitude: 51.123456789, longitude: 6.987654321, category: 'Industrial', status: 'Unexplored', danger_level: 'Low', accessibility: 'Unknown' });
    const app = mount(SpotEditor, { target: document.body });
    flushSync();
    const form = document.querySelector('form')!;
    expect(form.checkValidity() || form.noValidate).toBe(true);
    form.requestSubmit();
    await vi.waitFor(() => expect(backend.call).toHaveBeenCalledWith('UpdateSpot', expect.objectContaining({ id: 7, latitude: 51.123456789 })));
    unmount(app);
  });
});
