import { describe, expect, it } from 'vitest';
import { formatDate, formatDistance, haversineKm, todayUtc } from '../src/lib/format';
import { sortSpots } from '../src/lib/sortspots';
import type { Spot } from '../src/lib/types';

describe('distance', () => {
  it('uses the haversine formula with 6371 km', () => {
    // one degree of latitude on that sphere
    expect(haversineKm(51, 7, 52, 7)).toBeCloseTo((6371 * Math.PI) / 180, 6);
    expect(haversineKm(51.43, 6.88, 51.43, 6.88)).toBe(0);
  });

  it.each([
    [0.4567, '457 m'],
    [0.9994, '999 m'],
    [1, '1.0 km'],
    [12.34, '12.3 km'],
    [0, '0 m'],
  ])('%f km reads %s', (km, text) => expect(formatDistance(km)).toBe(text));
});

describe('formatDate', () => {
  it.each([
    ['2026-06-15', '15.06.2026'],
    ['2026-06-15T10:20:30Z', '15.06.2026'],
    ['2026-06-15 10:20:30', '15.06.2026'],
    ['2026-06', '2026-06'],
    ['gestern', 'gestern'],
    ['', ''],
  ])('%s → %s', (input, out) => expect(formatDate(input)).toBe(out));

  it('today is the UTC calendar date', () => {
    expect(todayUtc(new Date('2026-03-01T23:30:00-02:00'))).toBe('2026-03-02');
  });
});

describe('list order', () => {
  const spot = (codename: string, lat: number, updated?: string): Spot => ({ codename, latitude: lat, longitude: 7, updated_at: updated });
  const spots = [spot('Zeche', 51.0, '2026-01-01T00:00:00Z'), spot('Äpfelhof', 52.0), spot('Bunker', 51.5, '2026-05-01T00:00:00Z')];

  it('sorts names locale-aware, by distance and newest update with missing times last', () => {
    expect(sortSpots(spots, 'name', { lat: 0, lon: 0 }).map((s) => s.codename)).toEqual(['Äpfelhof', 'Bunker', 'Zeche']);
    expect(sortSpots(spots, 'distance', { lat: 51.9, lon: 7 }).map((s) => s.codename)).toEqual(['Äpfelhof', 'Bunker', 'Zeche']);
    expect(sortSpots(spots, 'updated', { lat: 0, lon: 0 }).map((s) => s.codename)).toEqual(['Bunker', 'Zeche', 'Äpfelhof']);
  });
});
