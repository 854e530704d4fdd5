import { describe, expect, it } from 'vitest';
import { DEFAULT_DESIGN } from '../src/lib/design';
import { DESIGN_PRESETS, resetDesign, withChange, withPreset } from '../src/lib/designpresets';
import { deleteAll, exportDocument, exportFileName } from '../src/lib/dataexport';
import operator from '../src/lib/operator.json';

describe('design presets', () => {
  it('Forest Jade then a font change: custom, colours kept, font changed', () => {
    const custom = { ...DEFAULT_DESIGN, fontSize: '18px', borderRadius: 4 };
    const jade = withPreset(custom, 'forest-jade');
    expect(jade).toMatchObject({ presetId: 'forest-jade', colorPrimary: '#10b981', colorBgInput: '#0d1f15', fontSize: '18px', borderRadius: 4 });
    const changed = withChange(jade, 'fontFamily', "'Inter', sans-serif");
    expect(changed).toEqual({ ...jade, presetId: 'custom', fontFamily: "'Inter', sans-serif" });
    expect(withPreset(changed, 'nope')).toBe(changed);
    expect(resetDesign()).toEqual(DEFAULT_DESIGN);
  });

  it('the default design is the first preset', () => {
    expect(withPreset(DEFAULT_DESIGN, 'amber-copper')).toEqual(DEFAULT_DESIGN);
    expect(DESIGN_PRESETS.map((p) => p.id)).toEqual(['amber-copper', 'midnight-cobalt', 'forest-jade', 'high-contrast']);
  });
});

describe('data export', () => {
  it('names the file by the UTC date and keeps the key order', () => {
    const late = new Date('2026-12-14T23:30:00.123+00:00');
    expect(exportFileName(late)).toBe('Quorvel_Data_Export_2026-12-14.json');
    expect(exportFileName(new Date('2026-12-15T00:30:00+02:00'))).toBe('Quorvel_Data_Export_2026-12-14.json');
    const text = exportDocument([{ id: 1, codename: '<b>x</b>' } as never], [], late);
    const doc = JSON.parse(text);
    expect(Object.keys(doc)).toEqual(['spots', 'tours', 'exportedAt', 'app', 'vendor']);
    expect(doc).toMatchObject({ exportedAt: '2026-12-14T23:30:00.123Z', app: 'Quorvel', vendor: 'Ostervane', tours: [] });
    expect(doc.spots[0].codename).toBe('<b>x</b>');
    expect(text.split('\n')[1]).toBe('  "spots": [');
  });

  it('deletes spots then tours in order, skips records without id, stops at the first failure', async () => {
    const calls: string[] = [];
    const steps = {
      deleteSpot: async (id: number) => { calls.push(`s${id}`); if (id === 3) throw new Error('kaputt'); },
      deleteTour: async (id: number) => { calls.push(`t${id}`); },
    };
    const seen: string[] = [];
    await deleteAll([{ id: 1 }, {}, { id: 2 }] as never, [{ id: 7 }] as never, steps, (d, t) => seen.push(`${d}/${t}`));
    expect(calls).toEqual(['s1', 's2', 't7']);
    expect(seen).toEqual(['0/3', '1/3', '2/3', '3/3']);
    calls.length = 0;
    await expect(deleteAll([{ id: 3 }, { id: 4 }] as never, [{ id: 7 }] as never, steps)).rejects.toThrow('kaputt');
    expect(calls).toEqual(['s3']);
  });
});

describe('operator file', () => {
  it('ships the vendor and empty contact fields, never invented ones', () => {
    expect(operator.provider).toBe('Ostervane');
    for (const k of ['representative', 'street', 'postalCode', 'city', 'country', 'email', 'website'] as const) expect(operator[k]).toBe('');
  });
});
