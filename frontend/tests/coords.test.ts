import { describe, expect, it } from 'vitest';
import { parseCoordinates } from '../src/lib/coords';

describe('coordinate quick import', () => {
  it.each<[string, [number, number] | null]>([
    // decimal pairs
    ['51.43, 6.88', [51.43, 6.88]],
    ['51.4300; 6.8800', [51.43, 6.88]],
    ['51.43 6.88', [51.43, 6.88]],
    ['  -33.85 ,151.2 ', [-33.85, 151.2]],
    ['51.43\t6.88', [51.43, 6.88]],
    // hemispheres
    ['51.43 N, 6.88 E', [51.43, 6.88]],
    ['N51.43 E6.88', [51.43, 6.88]],
    ['51.43S 6.88W', [-51.43, -6.88]],
    ['51.43 n 6.88 o', [51.43, 6.88]],
    // degrees, minutes, seconds
    ['51°25\'48.0"N 6°52\'48.0"E', [51.43, 6.88]],
    ['51º25’48.0”N, 6º52’48.0”E', [51.43, 6.88]],
    // degrees and decimal minutes
    ['33°51\'S 151°12\'E', [-33.85, 151.2]],
    ['N51°25.8\' E6°52.8\'', [51.43, 6.88]],
    ['51°25.8 N; 6°52.8 E', [51.43, 6.88]],
    // text around the coordinate
    ['Position: 51.43, 6.88', [51.43, 6.88]],
    // minutes and seconds are told apart by their marks or white space
    ['51°25.8 N; 6°52.8 E', [51.43, 6.88]],
    // out of range or unreadable
    ['95, 10', null],
    ['51.43, 190', null],
    ['', null],
    ['   ', null],
    ['Eisenwerk', null],
    ['51.43', null],
    ['abc def', null],
  ])('%j', (text, expected) => {
    const got = parseCoordinates(text);
    if (expected === null) expect(got).toBeNull();
    else {
      expect(got).not.toBeNull();
      expect(got!.lat).toBeCloseTo(expected[0], 6);
      expect(got!.lon).toBeCloseTo(expected[1], 6);
    }
  });

  it('gives tidy numbers for the editor fields', () => {
    expect(parseCoordinates('51°25\'48.0"N 6°52\'48.0"E')).toEqual({ lat: 51.43, lon: 6.88 });
  });

  it('takes a hand-typed pair as soon as it first forms one', () => {
    const typed = '51.43, 6.88';
    const firstHit = [...typed].map((_, i) => typed.slice(0, i + 1)).find((t) => parseCoordinates(t));
    expect(firstHit).toBe('51.43, 6');
  });
});
