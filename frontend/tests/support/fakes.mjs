// Local stand-ins for the outside map services: one HTTP server on 127.0.0.1 answers as
// the NRW WMS (ALKIS parcels, historical aerial photos with their flight dates, other
// layers), the OpenStreetMap and CARTO tile servers, the base-map tile server, Nominatim
// and Overpass.
import { createServer } from 'node:http';
import { fakeTile } from './png.mjs';

const ALKIS = `<?xml version="1.0" encoding="UTF-8"?>
<wfs:FeatureCollection xmlns:adv="http://www.adv-online.de/namespaces/adv/gid/6.0">
  <adv:AX_Flurstueck>
    <adv:flurstueckskennzeichen>05113200400123______</adv:flurstueckskennzeichen>
    <adv:flurnummer>4</adv:flurnummer>
    <adv:gemarkungsnummer>Mülheim</adv:gemarkungsnummer>
  </adv:AX_Flurstueck>
</wfs:FeatureCollection>`;

const FLIGHTS = `<?xml version="1.0" encoding="UTF-8"?>
<msGMLOutput><nw_hist_dop_info_layer>
  <nw_hist_dop_info_feature><Bildflugdatum>1979-05-02</Bildflugdatum></nw_hist_dop_info_feature>
  <nw_hist_dop_info_feature><Bildflugdatum>1984-06-11</Bildflugdatum></nw_hist_dop_info_feature>
  <nw_hist_dop_info_feature><Bildflugdatum>1984-04-01</Bildflugdatum></nw_hist_dop_info_feature>
  <nw_hist_dop_info_feature><Bildflugdatum>1998-07-01</Bildflugdatum></nw_hist_dop_info_feature>
</nw_hist_dop_info_layer></msGMLOutput>`;

// Nominatim's answer to any query but "nirgendwo" (which finds nothing).
const PLACES = [
  { display_name: 'Musterstraße 12, Broich, Mülheim an der Ruhr, 45479, Deutschland', lat: '51.4271', lon: '6.8617', class: 'place' },
  { display_name: 'Musterstraße, Styrum, Mülheim an der Ruhr, 45476, Deutschland', lat: '51.4473', lon: 'kaputt', class: 'highway' },
];

// Overpass's answer to any query: three candidates near the default map centre, one with
// markup in its name.
const OVERPASS = JSON.stringify({
  version: 0.6,
  generator: 'Overpass API 0.7.62.1 084b4234',
  osm3s: { timestamp_osm_base: '2026-03-01T18:04:52Z', copyright: 'The data included in this document is from www.openstreetmap.org.' },
  elements: [
    { type: 'way', id: 9001, center: { lat: 51.435, lon: 6.885 },
      tags: { building: 'ruins', historic: 'ruins', name: 'Alte Zeche <b>Nord</b>', wikipedia: 'de:Zeche Zollverein', check_date: '2023-05-01' } },
    { type: 'node', id: 9002, lat: 51.44, lon: 6.87, tags: { abandoned: 'yes', landuse: 'industrial', industrial: 'factory', name: 'Fabrik Süd' } },
    { type: 'relation', id: 9003, center: { lat: 51.45, lon: 6.9 }, tags: { railway: 'disused' } },
  ],
});

/** @returns {Promise<{base: string, requests: string[], options: {tileDelayMs: number, oneTile: boolean}, close(): Promise<void>}>} */
export async function startFakes() {
  const requests = [];
  // tileDelayMs: every base-map tile answers this much later (a slow tile server);
  // oneTile: every base-map tile is the same picture, drawn once (a fast tile server)
  const options = { tileDelayMs: 0, oneTile: false };
  let oneTile = null;
  const server = createServer((req, res) => {
    const url = req.url ?? '/';
    requests.push(url);
    const upper = url.toUpperCase();
    if (url.startsWith('/overpass') && req.method === 'POST') {
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(OVERPASS);
      });
    } else if (url.startsWith('/search?')) {
      const q = new URL(url, 'http://x').searchParams.get('q') ?? '';
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify(q.includes('nirgendwo') ? [] : PLACES));
    } else if (url.startsWith('/basemap/') && (options.tileDelayMs > 0 || options.oneTile)) {
      const send = () => {
        res.writeHead(200, { 'Content-Type': 'image/png' });
        res.end(options.oneTile ? (oneTile ??= fakeTile('/basemap/0/0/0.png', [28, 32, 38], [58, 66, 78])) : fakeTile(url, [28, 32, 38], [58, 66, 78]));
      };
      if (options.tileDelayMs > 0) setTimeout(send, options.tileDelayMs);
      else send();
    } else if (url.startsWith('/geobasis/wms_nw_alkis')) {
      res.writeHead(200, { 'Content-Type': 'text/xml; charset=utf-8' });
      res.end(ALKIS);
    } else if (upper.includes('REQUEST=GETFEATUREINFO')) {
      res.writeHead(200, { 'Content-Type': 'application/vnd.ogc.gml' });
      res.end(FLIGHTS);
    } else if (url.startsWith('/geobasis/wms_nw_dtk')) {
      // a broken layer: the service answers with an exception report
      res.writeHead(200, { 'Content-Type': 'application/vnd.ogc.se_xml' });
      res.end('<ServiceExceptionReport><ServiceException>LayerNotDefined</ServiceException></ServiceExceptionReport>');
    } else if (url.startsWith('/geobasis/')) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(fakeTile(url, [70, 62, 46], [120, 108, 84]));
    } else if (/\.png(\?|$)/.test(url)) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(fakeTile(url, [28, 32, 38], [58, 66, 78]));
    } else {
      res.writeHead(404);
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    options,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
