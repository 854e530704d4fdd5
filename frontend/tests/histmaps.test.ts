import { describe, expect, it } from 'vitest';
import {
  DEFAULT_BASES, FALLBACK_YEARS, availabilityUrl, cartoTemplateBase, layerSources, nearestYear, parseAvailability, probeUrl, proxied,
} from '../src/lib/histmaps';

describe('layer sources', () => {
  it('puts lettered sub-hosts only on a CARTO domain name', () => {
    expect(cartoTemplateBase('https://basemaps.cartocdn.com')).toEqual({ base: 'https://{s}.basemaps.cartocdn.com', subdomains: 'abcd' });
    expect(cartoTemplateBase('http://127.0.0.1:8123/')).toEqual({ base: 'http://127.0.0.1:8123', subdomains: '' });
    expect(cartoTemplateBase('http://localhost:8123')).toEqual({ base: 'http://localhost:8123', subdomains: '' });
  });

  it('builds the six sources from the backend bases', () => {
    const s = layerSources({ nrw_wms_base: 'http://127.0.0.1:1/', osm_tile_base: 'http://127.0.0.1:2', carto_base: 'http://127.0.0.1:3' });
    expect(s.map((x) => x.id)).toEqual(['nrw_uraufnahme', 'nrw_hist_dop', 'nrw_dop', 'nrw_topo', 'osm', 'current']);
    expect(s[1].url).toBe('http://127.0.0.1:1/geobasis/wms_nw_hist_dop');
    expect(s[4].url).toBe('http://127.0.0.1:2/{z}/{x}/{y}.png');
    expect(s[5].url).toBe('http://127.0.0.1:3/rastertiles/voyager/{z}/{x}/{y}{r}.png');
  });

  it('probes a year layer and a tile source as specified', () => {
    const s = layerSources(DEFAULT_BASES);
    expect(probeUrl(s[1], 1980, null)).toBe(
      'https://www.wms.nrw.de/geobasis/wms_nw_hist_dop?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=nw_hist_dop_1980&STYLES=&FORMAT=image/png&TRANSPARENT=false&SRS=EPSG:4326&BBOX=6.9,51.4,7.0,51.5&WIDTH=256&HEIGHT=256',
    );
    expect(probeUrl(s[5], 1980, null)).toBe('https://a.basemaps.cartocdn.com/rastertiles/voyager/12/2133/1367.png');
    expect(probeUrl(s[4], 1980, { west: 1, south: 2, east: 3, north: 4 })).toBe('https://tile.openstreetmap.org/12/2133/1367.png');
    expect(proxied('http://a/b?c=d&e')).toBe('/hist-proxy/?url=http%3A%2F%2Fa%2Fb%3Fc%3Dd%26e');
  });

  it('asks the feature service with five decimals', () => {
    expect(availabilityUrl('https://w', { west: 6.8, south: 51.4, east: 6.9, north: 51.45 })).toContain(
      'REQUEST=GetFeatureInfo&LAYERS=nw_hist_dop_info&QUERY_LAYERS=nw_hist_dop_info&STYLES=&FORMAT=image/png&SRS=EPSG:4326&BBOX=6.80000,51.40000,6.90000,51.45000&WIDTH=256&HEIGHT=256&X=128&Y=128&INFO_FORMAT=application/vnd.ogc.gml&FEATURE_COUNT=200',
    );
  });
});

describe('year availability', () => {
  it('keeps the earliest flight date per year, sorted by year', () => {
    const gml = `<x><gml:featureMember><Bildflugdatum>2010-07-02</Bildflugdatum></gml:featureMember>
      <a:Bildflugdatum>1998-05-01</a:Bildflugdatum><Bildflugdatum>2010-04-30</Bildflugdatum>
      <Bildflugdatum>unbekannt</Bildflugdatum><Bildflugdatum> 1998-06-01 </Bildflugdatum></x>`;
    expect(parseAvailability(gml)).toEqual([{ year: 1998, date: '1998-05-01' }, { year: 2010, date: '2010-04-30' }]);
    expect(parseAvailability('')).toEqual([]);
  });

  it.each([
    [2005, 2010],
    [2004, 1998],
    [1998, 1998],
    [1951, 1998],
    [2024, 2010],
  ])('year %i moves to %i when only 1998 and 2010 exist', (year, expected) => {
    expect(nearestYear(year, [{ year: 1998, date: '' }, { year: 2010, date: '' }])).toBe(expected);
  });

  it('falls back to every year from 1951 to 2024', () => {
    expect(FALLBACK_YEARS).toHaveLength(74);
    expect(FALLBACK_YEARS[0]).toBe(1951);
    expect(FALLBACK_YEARS[73]).toBe(2024);
    expect(nearestYear(1980, [])).toBe(1980);
  });
});
