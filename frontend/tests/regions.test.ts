import { describe, expect, it, vi } from 'vitest';
import {
  REGIONS, REGIONS_KEY, boxLevel, confirmText, customRegionName, durationText, estimateNotes, lineLevel,
  needsConfirmation, overLimit, readRegions, regionTimestamp, sizeText, writeRegions,
} from '../src/lib/regions';

describe('estimate texts', () => {
  it.each([
    // tiles, rate, size, duration
    [2_000, undefined, '30 MB', '5 Sek.'],
    [1_000_000, undefined, '14.5 GB', '42 Min.'],
    [1_440_000, undefined, '20.9 GB', '1 Std.'],
    [2_872_800, undefined, '41.6 GB', '2 Std.'],
    [66, undefined, '1.0 MB', '1 Sek.'],
    [700, undefined, '10 MB', '2 Sek.'],
    [70_000, undefined, '1.0 GB', '3 Min.'],
    [3_000_000, undefined, '43.5 GB', '2 Std. 5 Min.'],
    [1, undefined, '0.0 MB', '1 Sek.'],
    // a measured rate replaces the assumed 400 tiles/s; 0 or none falls back to it
    [2_000, 100, '30 MB', '20 Sek.'],
    [2_000, 0, '30 MB', '5 Sek.'],
    [2_000, null, '30 MB', '5 Sek.'],
  ])('%d tiles at %s/s: %s, %s', (tiles, rate, size, duration) => {
    expect(sizeText(tiles)).toBe(size);
    expect(durationText(tiles, rate)).toBe(duration);
  });
});

describe('thresholds', () => {
  it.each([
    // tiles, box, line, confirm, over the limit
    [30_000, 'neutral', 'neutral', false, false],
    [30_001, 'amber', 'neutral', false, false],
    [100_000, 'amber', 'neutral', false, false],
    [100_001, 'amber', 'amber', true, false],
    [300_000, 'amber', 'amber', true, false],
    [300_001, 'red', 'red', true, true],
  ])('%d tiles', (n, box, line, confirm, over) => {
    expect(boxLevel(n)).toBe(box);
    expect(lineLevel(n)).toBe(line);
    expect(needsConfirmation(n)).toBe(confirm);
    expect(overLimit(n)).toBe(over);
  });

  it('explains each size class and where the time comes from', () => {
    const lead = (n: number, rate: number | null) => estimateNotes(n, rate).map((x) => x.lead + x.text);
    expect(lead(500, null)).toEqual([expect.stringMatching(/^Kacheln sind die einzelnen Kartenbilder\./)]);
    expect(lead(40_000, null)).toEqual([
      expect.stringMatching(/^Größerer Bereich, läuft ohne Nachfrage durch\./),
      expect.stringMatching(/^Zeitangabe ist ein Richtwert/),
    ]);
    expect(lead(150_000, 812.6)).toEqual([
      expect.stringMatching(/^Großer Auftrag\. Vor dem Start wird einmal nachgefragt\./),
      'Berechnet mit deiner gemessenen Rate: 813 Kacheln/s.',
    ]);
    // counts carry the separators of the user's language
    expect(lead(300_001, null)[0]).toMatch(new RegExp(`^Über der Obergrenze\\. Mehr als ${(300_000).toLocaleString()} Kacheln pro Auftrag lehnt die App ab`));
  });

  it('builds the confirmation of a large job', () => {
    expect(confirmText(150_000, null)).toBe(
      `Großer Download\n\n${(150_000).toLocaleString()} Kacheln\nSpeicherbedarf: etwa 2.2 GB\nDauer: etwa 6 Min. (Richtwert)\n\n` +
        'Der Download läuft im Hintergrund und ist jederzeit abbrechbar. Bereits geladene Kacheln bleiben erhalten.\n\nJetzt starten?',
    );
    expect(confirmText(150_000, 250)).toContain('Dauer: etwa 10 Min. (bei deiner gemessenen Rate)');
  });
});

describe('regions', () => {
  it('lists the predefined regions with the map centre first', () => {
    expect(REGIONS[0]).toMatchObject({ name: 'Eigene Kartenzentrierung verwenden', lat: null, radius: 5 });
    expect(REGIONS.find((r) => r.name.startsWith('Ruhrgebiet'))).toMatchObject({ lat: 51.4508, lon: 7.0131, radius: 25 });
    expect(new Set(REGIONS.map((r) => r.name)).size).toBe(REGIONS.length);
  });

  it('names a custom centre and dates a job in German form', () => {
    expect(customRegionName(51.43, 6.88)).toBe('Benutzerdefiniert (51.4300, 6.8800)');
    expect(regionTimestamp(new Date(2026, 11, 4, 9, 5))).toBe('04.12.2026, 09:05');
  });

  it.each([
    ['nothing stored', null, []],
    ['invalid JSON', '[{"id": "1", "name": "Ruhr', []],
    ['not a list', '{"id":"1"}', []],
    ['foreign entries are left out', '[1, null, {"id": 2, "name": "x"}, {"id":"a","name":"A","lat":51,"lon":7,"radius":5,"maxZoom":15,"timestamp":"t","tilesCount":9}]',
      [{ id: 'a', name: 'A', lat: 51, lon: 7, radius: 5, maxZoom: 15, timestamp: 't', tilesCount: 9 }]],
    ['a missing count reads as 0, failures are kept', '[{"id":"b","name":"B \\"Nord\\"","lat":1,"lon":2,"radius":3,"maxZoom":13,"failedCount":4}]',
      [{ id: 'b', name: 'B "Nord"', lat: 1, lon: 2, radius: 3, maxZoom: 13, timestamp: '', tilesCount: 0, failedCount: 4 }]],
  ])('reads the stored list: %s', (_, stored, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.clear();
    if (stored !== null) localStorage.setItem(REGIONS_KEY, stored);
    expect(readRegions()).toEqual(expected);
  });

  it('writes the list back as JSON and reports a refused write', () => {
    localStorage.clear();
    const r = { id: '1', name: 'Zeche "Zollern"', lat: 51.5, lon: 7.3, radius: 5, maxZoom: 15, timestamp: 'x', tilesCount: 10 };
    expect(writeRegions([r])).toBe(true);
    expect(readRegions()).toEqual([r]);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const full = { setItem: () => { throw new DOMException('quota', 'QuotaExceededError'); } } as unknown as Storage;
    expect(writeRegions([r], full)).toBe(false);
  });
});
