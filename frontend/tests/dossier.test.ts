import { describe, expect, it } from 'vitest';
import {
  addHistoryEvent, addLogEntry, baseName, cadastreDetail, parseHistory, parseNotes, photoUrl, serializeHistory,
  serializeNotes, sourceFromClipboard, splitImagePaths, type HistoryEvent, type LogEntry,
} from '../src/lib/dossier';

describe('notes document', () => {
  it('reads plain Markdown as the general description and writes a document on the first change', () => {
    const notes = parseNotes('# Zustand\n- Dach offen');
    expect(notes).toEqual({ general_notes: '# Zustand\n- Dach offen', hazards: [], precautions: [], entries: [], contacts: [] });
    notes.hazards.push('Einsturzgefahr');
    const stored = serializeNotes(notes);
    expect(stored).toBe('{"general_notes":"# Zustand\\n- Dach offen","hazards":["Einsturzgefahr"],"precautions":[],"entries":[],"contacts":[]}');
    expect(parseNotes(stored)).toEqual(notes);
  });

  it.each([
    ['{not json', '{not json'],
    ['{"foo": 1}', '{"foo": 1}'],
    ['[1,2]', '[1,2]'],
    ['', ''],
  ])('keeps %j as the general description', (text, general) => {
    expect(parseNotes(text).general_notes).toBe(general);
  });

  it('fills missing keys of a document with empty values', () => {
    expect(parseNotes('  {"entries": [{"id":1,"date":"2026-01-01","text":"x","images":[]}]}')).toEqual({
      general_notes: '', hazards: [], precautions: [], contacts: [],
      entries: [{ id: 1, date: '2026-01-01', text: 'x', images: [] }],
    });
  });

  it('orders log entries newest date first, a new entry before older ones of the same date', () => {
    const e = (id: number, date: string): LogEntry => ({ id, date, text: String(id), images: [] });
    let list: LogEntry[] = [];
    list = addLogEntry(list, e(1, '2026-03-01'));
    list = addLogEntry(list, e(2, '2026-05-01'));
    list = addLogEntry(list, e(3, '2026-03-01'));
    list = addLogEntry(list, e(4, '2025-12-24'));
    expect(list.map((x) => x.id)).toEqual([2, 3, 1, 4]);
  });
});

describe('history document', () => {
  it('reads plain text as the general history and round-trips documents', () => {
    expect(parseHistory('Gegründet 1898.')).toEqual({ general_history: 'Gegründet 1898.', events: [] });
    const h = { general_history: 'x', events: [{ id: 1, year: '1898', title: 't', description: '', images: ['media/1/a.jpg'] }] };
    expect(serializeHistory(h)).toBe('{"general_history":"x","events":[{"id":1,"year":"1898","title":"t","description":"","images":["media/1/a.jpg"]}]}');
    expect(parseHistory(serializeHistory(h))).toEqual(h);
  });

  it('orders events by year with digit runs by value', () => {
    const ev = (year: string): HistoryEvent => ({ id: 0, year, title: year, description: '', images: [] });
    let list: HistoryEvent[] = [];
    for (const y of ['2005', '1950er', '1898', '900', '1950']) list = addHistoryEvent(list, ev(y));
    expect(list.map((x) => x.year)).toEqual(['900', '1898', '1950', '1950er', '2005']);
  });
});

describe('malformed documents', () => {
  const entry = (id: number, text = '', date = '', images: string[] = []): LogEntry => ({ id, date, text, images });

  // [stored notes text, entries as read, contacts as read]
  it.each([
    ['two entries without id', '{"entries":[{"text":"a"},{"text":"b"}]}', [entry(1, 'a'), entry(2, 'b')], []],
    ['repeated ids', '{"entries":[{"id":7,"text":"a"},{"id":7,"text":"b"},{"id":3,"text":"c"}]}', [entry(7, 'a'), entry(8, 'b'), entry(3, 'c')], []],
    ['ids that are no whole numbers', '{"entries":[{"id":"7"},{"id":1.5},{"id":null},{"id":1e300}]}', [entry(1), entry(2), entry(3), entry(4)], []],
    ['a number as text', '{"entries":[{"id":1,"text":42,"date":20260101}]}', [entry(1, '42', '20260101')], []],
    ['objects as texts', '{"entries":[{"id":1,"text":{"a":1},"date":["x"]}]}', [entry(1)], []],
    ['images that are no list of paths', '{"entries":[{"id":1,"images":"media/1/a.jpg"},{"id":2,"images":["media/1/b.jpg",5,{},null]}]}', [entry(1), entry(2, '', '', ['media/1/b.jpg'])], []],
    ['entries that are no objects', '{"entries":[null,"x",3,[],{"id":1}]}', [entry(1)], []],
    ['entries that are no list', '{"entries":{"id":1}}', [], []],
    ['contacts without ids and names', '{"general_notes":"","contacts":[{},{"name":7,"email":false},"x"]}', [],
      [{ id: 1, name: '', role: '', phone: '', email: '', notes: '' }, { id: 2, name: '7', role: '', phone: '', email: 'false', notes: '' }]],
  ])('%s', (_name, text, entries, contacts) => {
    const notes = parseNotes(text);
    expect(notes.entries).toEqual(entries);
    expect(notes.contacts).toEqual(contacts);
    // what is read again after a save stays the same
    expect(parseNotes(serializeNotes(notes))).toEqual(notes);
  });

  it('reads odd top-level values as empty and keeps plain values of the lists', () => {
    expect(parseNotes('{"general_notes":{"x":1},"hazards":["Dach",3,null,{}],"precautions":"Helm"}')).toEqual({
      general_notes: '', hazards: ['Dach', '3'], precautions: [], entries: [], contacts: [],
    });
    expect(parseNotes(42 as unknown as string).general_notes).toBe('');
    expect(parseHistory('{"general_history":5,"events":[{"year":1898,"title":null},{"id":1,"year":"1950er","images":[1]}]}')).toEqual({
      general_history: '5',
      events: [
        { id: 2, year: '1898', title: '', description: '', images: [] },
        { id: 1, year: '1950er', title: '', description: '', images: [] },
      ],
    });
  });
});

describe('gallery helpers', () => {
  it.each([
    ['media/12/1_a.jpg', '/media/12/1_a.jpg'],
    ['/media/12/1_a.jpg', '/media/12/1_a.jpg'],
    ['media/12/Halle Süd #2.jpg', '/media/12/Halle%20S%C3%BCd%20%232.jpg'],
    ['media/12/%2e%2e/x.jpg', '/media/12/%252e%252e/x.jpg'],
    ['https://tracker.example/pixel.png', null],
    ['http://127.0.0.1:41234/media/1.jpg', null],
    ['//tracker.example/a.jpg', null],
    ['/\\tracker.example/a.jpg', null],
    ['media//tracker.example/a.jpg', null],
    ['media/../settings.json', null],
    ['media/12/./a.jpg', null],
    ['media\\12\\a.jpg', null],
    ['media/12/a\nb.jpg', null],
    ['/tiles/0/0/0.png', null],
    ['hist-proxy/?url=x', null],
    ['data:image/png;base64,AAAA', null],
    ['media', null],
    ['media/', null],
    ['', null],
    [7, null],
  ])('photo path %j is shown from %j', (path, url) => {
    expect(photoUrl(path)).toBe(url);
  });

  it('keeps image files of any case and counts the rest', () => {
    expect(splitImagePaths(['/a/x.JPG', '/a/y.jpeg', '/a/z.pdf', 'C:\\b\\w.WebP', '/a/p.png'])).toEqual({
      images: ['/a/x.JPG', '/a/y.jpeg', 'C:\\b\\w.WebP', '/a/p.png'],
      skipped: 1,
    });
    expect(baseName('C:\\Users\\me\\bild.jpg')).toBe('bild.jpg');
    expect(baseName('/tmp/up/foto.png')).toBe('foto.png');
  });
});

describe('clipboard source', () => {
  it('makes a link source from an address', () => {
    expect(sourceFromClipboard('https://www.stadtarchiv.de/akte?id=4', 7, '2026-06-15')).toEqual({
      id: 0, spot_id: 7, source_type: 'Link', source_title: 'OSINT Link (www.stadtarchiv.de)', source_date: '2026-06-15',
      findings_summary: 'https://www.stadtarchiv.de/akte?id=4', url: 'https://www.stadtarchiv.de/akte?id=4',
    });
  });

  it('makes an archive source from text and shortens long findings to 200 characters', () => {
    const text = 'x'.repeat(250);
    const s = sourceFromClipboard(text, 7, '2026-06-15');
    expect(s.source_type).toBe('Archive');
    expect(s.source_title).toBe('Zwischenablage OSINT Fund');
    expect(s.url).toBe('');
    expect(s.findings_summary).toHaveLength(200);
    expect(s.findings_summary.endsWith('x...')).toBe(true);
    expect(sourceFromClipboard('y'.repeat(200), 1, 'd').findings_summary).toBe('y'.repeat(200));
  });
});

describe('cadastre toast detail', () => {
  it('joins the present parts and closes with the hint', () => {
    expect(cadastreDetail({ parcel_id: 'p', flur_number: '4', district: 'Mülheim', house_number: '12' })).toBe(
      'Flur 4 · Gemarkung Mülheim · Hausnr. 12\n\nMit „Kataster sichern“ übernehmen.',
    );
    expect(cadastreDetail({ parcel_id: 'p', flur_number: '4' })).toBe('Flur 4\n\nMit „Kataster sichern“ übernehmen.');
    expect(cadastreDetail({ parcel_id: 'p' })).toBe('Mit „Kataster sichern“ übernehmen.');
  });
});
