import { describe, expect, it } from 'vitest';
import { DotLayer, PinLayer, dotColor, pinColor, pinSvg } from '../src/lib/pins';

const spot = (latitude: unknown, longitude: unknown) => ({ codename: 'x', latitude, longitude }) as any;

describe('map symbols', () => {
  it('colours pins and overlay dots by status', () => {
    expect(['Visited', 'Researched', 'Demolished', 'Unexplored', undefined].map(pinColor)).toEqual([
      '#10b981', '#3b82f6', '#ef4444', '#71717a', '#71717a',
    ]);
    expect(['Visited', 'Demolished', 'Researched'].map(dotColor)).toEqual(['#22c55e', '#ef4444', '#f97316']);
  });

  it('pins every numeric coordinate, the overlay only non-zero ones', () => {
    const pins = new PinLayer();
    const dots = new DotLayer();
    const cases = [spot(51, 7), spot(0, 7), spot('51', 7), spot(NaN, 7), spot(51, 0)];
    expect(cases.map((s) => pins._include(s))).toEqual([true, true, false, false, true]);
    expect(cases.map((s) => dots._include(s))).toEqual([true, false, false, false, false]);
  });

  it('draws the pin on the 24 × 30 grid at 28 × 36 px, numbered pins with the number', () => {
    expect(pinSvg('#10b981')).toContain('width="28" height="36" viewBox="0 0 24 30"');
    expect(pinSvg('#10b981', 3)).toContain('>3</text>');
  });
});
