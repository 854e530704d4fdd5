import { describe, expect, it } from 'vitest';
import { creditHtml, type TileSource } from '../src/lib/tilesource';

const src = (url: string, attribution: string): TileSource => ({ url, attribution, source: 'settings', setting: url });

describe('map credit of the tile server', () => {
  it.each([
    ['the built-in server keeps the linked credit', src('https://basemaps.cartocdn.com/rastertiles/voyager', '© CARTO'), null],
    ['a sub-host of it too', src('https://a.basemaps.cartocdn.com', '© CARTO'), null],
    ['another server shows its credit', src('https://tile.openstreetmap.org', '© OpenStreetMap-Mitwirkende'), '© OpenStreetMap-Mitwirkende'],
    ['a look-alike host is another server', src('https://cartocdn.com.example.org', 'x'), 'x'],
    ['markup in a credit stays text', src('http://127.0.0.1:8080', 'Eigener <img src=x onerror=alert(1)> "Server"'),
      'Eigener &lt;img src=x onerror=alert(1)&gt; &quot;Server&quot;'],
    ['the map shows the credit without its explanation', src('http://127.0.0.1:8080', 'Eigener Kachelserver (127.0.0.1) — Namensnennung laut dessen Nutzungsbedingungen'),
      'Eigener Kachelserver (127.0.0.1)'],
    ['no answer', null, null],
  ])('%s', (_, source, html) => expect(creditHtml(source)).toBe(html));
});
