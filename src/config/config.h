// Configuration operations. Each reads the process environment on every call (nothing is
// cached), so a changed environment takes effect for the next request. An empty variable
// counts as unset. None of them fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

// Set by the build; logged at start, sent in the user agent, compared by the update check.
inline constexpr std::string_view kAppVersion = QUORVEL_VERSION;

// QUORVEL_SYNC_PORT when it is a decimal integer in 1..65535, else 9876.
int SyncPort();
// QUORVEL_TILE_BASE_URL, else the CARTO voyager raster base (no trailing slash).
std::string TileBaseURL();
// QUORVEL_USER_AGENT, else "Quorvel/<version> (+<maker address>)".
std::string UserAgent();
// QUORVEL_UPDATE_URL, else the built-in address kept in obfuscated form.
std::string UpdateManifestURL();

// Outside services (Linux settings; defaults are the public services).
std::vector<std::string> OverpassURLs();  // QUORVEL_OVERPASS_URLS, comma-separated, in order
std::string OsmWebURL();                  // QUORVEL_OSM_WEB_URL
std::string NominatimURL();               // QUORVEL_NOMINATIM_URL
std::string NrwWmsBase();                 // QUORVEL_NRW_WMS_BASE
std::string OsmTileBase();                // QUORVEL_OSM_TILE_BASE
std::string CartoBase();                  // QUORVEL_CARTO_BASE

// An XDG base folder: $var when set, else $HOME/<homeRelative> (e.g. ".config").
std::string xdgBase(const char* var, const char* homeRelative);

// The value of an environment variable, or empty when unset.
std::string env(const char* name);
// env(name), or fallback when that is empty.
std::string envOr(const char* name, std::string_view fallback);

}  // namespace quorvel::config
