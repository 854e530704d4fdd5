// Service bases of the map layers, as the backend configures them.

import { call, isSampleMode } from './bridge';
import { DEFAULT_BASES } from './histmaps';
import type { MapBases } from './types';

let pending: Promise<MapBases> | null = null;

export function getMapBases(): Promise<MapBases> {
  pending ??= call<MapBases | null>('GetMapBases')
    .then((b) => ({
      nrw_wms_base: b?.nrw_wms_base || DEFAULT_BASES.nrw_wms_base,
      osm_tile_base: b?.osm_tile_base || DEFAULT_BASES.osm_tile_base,
      carto_base: b?.carto_base || DEFAULT_BASES.carto_base,
    }))
    .catch((err) => {
      if (!isSampleMode()) console.warn('[maps] GetMapBases failed, using public defaults', err);
      return { ...DEFAULT_BASES };
    });
  return pending;
}
