import { describe, expect, it } from 'vitest';
import {
  droppedSpotId, effectiveMode, headerName, moveEntry, plainName, readPlan, suggestedFileName, tourDistances,
  withLegMode, withLegNote, writePlan, type TourPlan,
} from '../src/lib/tourplan';
import { formatDistance } from '../src/lib/format';
import type { Spot } from '../src/lib/types';

const plan = (general = '', mode = 'auto', legs: TourPlan['legs'] = {}): TourPlan => ({
  general_description: general,
  global_transport_mode: mode,
  legs,
});

describe('reading a stored description', () => {
  it.each([
    ['empty', '', plan('')],
    ['plain text, kept untrimmed', '  Stirnlampe mitnehmen\n', plan('  Stirnlampe mitnehmen\n')],
    ['a full document', '{"general_description":"Ruhr","global_transport_mode":"bicycle","legs":{"12-7":{"transport_mode":"walking","notes":"S3"}}}',
      plan('Ruhr', 'bicycle', { '12-7': { transport_mode: 'walking', notes: 'S3' } })],
    ['only the mode key', '{"global_transport_mode":"transit"}', plan('', 'transit')],
    ['only the description key', ' {"general_description":"x"}', plan('x')],
    ['an empty mode reads as auto', '{"general_description":"x","global_transport_mode":""}', plan('x')],
    ['an unknown mode is kept', '{"general_description":"x","global_transport_mode":"boat"}', plan('x', 'boat')],
    ['broken JSON is plain text', '{"general_description": "x"', plan('{"general_description": "x"')],
    ['JSON of another shape is plain text', '{"title":"nope"}', plan('{"title":"nope"}')],
    ['a list is plain text', '[1,2]', plan('[1,2]')],
    ['a description that is not a text stays whole', '{"general_description":5}', plan('{"general_description":5}')],
    ['legs that are not an object are dropped', '{"general_description":"x","legs":[1]}', plan('x')],
    ['empty and malformed leg entries are dropped, the keys of the rest kept',
      '{"general_description":"","legs":{"1-2":{},"2-3":"x","3-4":{"notes":"n","extra":1},"9-8":{"transport_mode":"auto"}}}',
      plan('', 'auto', { '3-4': { notes: 'n' }, '9-8': { transport_mode: 'auto' } })],
  ])('%s', (_name, stored, expected) => {
    expect(readPlan(stored)).toEqual(expected);
  });

  it('treats a missing description as empty', () => {
    expect(readPlan(undefined)).toEqual(plan(''));
    expect(readPlan(null)).toEqual(plan(''));
  });
});

describe('writing the document', () => {
  it('writes compact JSON with the keys in their order and reads it back', () => {
    const p = plan('Ausrüstung: "Helm" & Lampe', 'walking', { '12-7': { notes: 'n', transport_mode: 'transit' } });
    const text = writePlan(p);
    expect(text).toBe('{"general_description":"Ausrüstung: \\"Helm\\" & Lampe","global_transport_mode":"walking","legs":{"12-7":{"transport_mode":"transit","notes":"n"}}}');
    expect(readPlan(text)).toEqual(p);
  });

  it('turns a plain description into a document on the first leg change', () => {
    const changed = withLegMode(readPlan('Nur Text'), '3-5', 'bicycle');
    expect(writePlan(changed)).toBe('{"general_description":"Nur Text","global_transport_mode":"auto","legs":{"3-5":{"transport_mode":"bicycle"}}}');
  });

  it.each([
    ['the default option removes the mode and the emptied leg', plan('', 'auto', { '1-2': { transport_mode: 'walking' } }), (p: TourPlan) => withLegMode(p, '1-2', 'default'), {}],
    ['the default option keeps a leg with a note', plan('', 'auto', { '1-2': { transport_mode: 'walking', notes: 'n' } }), (p: TourPlan) => withLegMode(p, '1-2', 'default'), { '1-2': { notes: 'n' } }],
    ['a mode equal to the default is still stored', plan('', 'auto'), (p: TourPlan) => withLegMode(p, '1-2', 'auto'), { '1-2': { transport_mode: 'auto' } }],
    ['a blank note removes the notes and the emptied leg', plan('', 'auto', { '1-2': { notes: 'alt' } }), (p: TourPlan) => withLegNote(p, '1-2', '  \n '), {}],
    ['a note is stored untrimmed', plan(''), (p: TourPlan) => withLegNote(p, '4-1', '  Parken bei 51.1, 7.5 '), { '4-1': { notes: '  Parken bei 51.1, 7.5 ' } }],
    ['a note keeps the mode before it', plan('', 'auto', { '1-2': { transport_mode: 'transit' } }), (p: TourPlan) => withLegNote(p, '1-2', 'S3'), { '1-2': { transport_mode: 'transit', notes: 'S3' } }],
    ['entries of pairs no longer adjacent stay', plan('', 'auto', { '7-9': { notes: 'alt' } }), (p: TourPlan) => withLegMode(p, '1-2', 'walking'), { '7-9': { notes: 'alt' }, '1-2': { transport_mode: 'walking' } }],
  ])('%s', (_name, before, change, legs) => {
    const after = change(before);
    expect(after.legs).toEqual(legs);
    expect(before).not.toBe(after);
    expect(JSON.parse(writePlan(after)).legs).toEqual(legs);
  });

  it('keeps the settings with the pair of spots, not the position', () => {
    const p = plan('', 'bicycle', { '1-2': { transport_mode: 'walking' } });
    expect(effectiveMode(p, '1-2')).toBe('walking');
    expect(effectiveMode(p, '2-1')).toBe('bicycle');
  });
});

describe('mode names', () => {
  it.each([
    ['auto', '🚗 Auto', 'Auto'],
    ['transit', '🚌 Bus & Bahn', 'Bus & Bahn'],
    ['bicycle', '🚲 Fahrrad', 'Fahrrad'],
    ['walking', '🥾 Zu Fuß', 'Zu Fuß'],
    ['boat', '🚗 Auto', 'Standard'],
    ['', '🚗 Auto', 'Standard'],
  ])('%s', (mode, header, plain) => {
    expect(headerName(mode)).toBe(header);
    expect(plainName(mode)).toBe(plain);
  });
});

describe('distances', () => {
  const at = (id: number, latitude: number, longitude: number): Spot => ({ id, codename: `S${id}`, latitude, longitude });
  // 0.01° of latitude is 1.112 km on the 6371 km sphere.
  const a = at(1, 51.0, 7.0);
  const b = at(2, 51.01, 7.0);
  const c = at(3, 51.03, 7.0);

  it('sums the legs and the approach', () => {
    const d = tourDistances([a, b, c], { label: 'Haus', lat: 50.99, lon: 7.0 });
    expect(d.legs.map(formatDistance)).toEqual(['1.1 km', '2.2 km']);
    expect(formatDistance(d.approach!)).toBe('1.1 km');
    expect(d.total).toBeCloseTo(4 * 1.11195, 3);
  });

  it('counts no approach without a start point', () => {
    const d = tourDistances([a, b], null);
    expect(d.approach).toBeNull();
    expect(d.total).toBeCloseTo(1.11195, 4);
  });

  it('gives a single spot without start a total of 0 m and no leg', () => {
    const d = tourDistances([a], null);
    expect(d.legs).toEqual([]);
    expect(formatDistance(d.total)).toBe('0 m');
  });

  it('shows short legs in metres', () => {
    const d = tourDistances([a, at(4, 51.0041, 7.0)], null);
    expect(formatDistance(d.legs[0])).toBe('456 m');
  });
});

describe('suggested file name', () => {
  it.each([
    ['Ruhr  Tour 1', 'gpx', 'ruhr_tour_1.gpx'],
    ['Zeche Zollverein', 'kml', 'zeche_zollverein.kml'],
    ['Tab\tund\nZeile', 'gpx', 'tab_und_zeile.gpx'],
    ['Ruhr/Süd ..', 'gpx', 'ruhr_süd_...gpx'],
    ['', 'kml', 'tour.kml'],
  ] as const)('%j → %s', (title, ext, name) => {
    expect(suggestedFileName(title, ext)).toBe(name);
  });
});

describe('dropped text and reordering', () => {
  it.each([
    ['12', 12],
    [' 7 ', 7],
    ['0', null],
    ['-3', null],
    ['1.5', null],
    ['12abc', null],
    ['https://example.org', null],
    ['', null],
    [undefined, null],
  ])('%j → %s', (text, id) => {
    expect(droppedSpotId(text)).toBe(id);
  });

  it.each([
    [[1, 2, 3], 0, 2, [2, 3, 1]],
    [[1, 2, 3], 2, 0, [3, 1, 2]],
    [[1, 2, 3], 1, 1, [1, 2, 3]],
    [[1, 2, 3], 0, 1, [2, 1, 3]],
    [[1, 2, 3], 5, 0, [1, 2, 3]],
  ])('moving in %j from %i to %i gives %j', (list, from, to, expected) => {
    expect(moveEntry(list, from, to)).toEqual(expected);
  });
});
