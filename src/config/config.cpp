/*
 * Answers each setting from the environment first and from a built-in default otherwise. env turns
 * an unset variable into an empty string, so unset and empty take the same path to the default.
 * Most getters are one envOr call; the port and the Overpass list also parse and check what they
 * read.
 */
#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "config/obfuscate.h"

namespace quorvel::config {
namespace {

constexpr std::string_view kMakerAddress = "https://quorvel.app";
constexpr std::string_view kDefaultTileBase = "https://basemaps.cartocdn.com/rastertiles/voyager";
// "https://quorvel.app/updates/version.json", xor-ed with kObfuscationKey, Base64.
constexpr std::string_view kObfuscatedUpdateURL = "CBUAFQ8JWEFQBQgzEwgaBTkQEVsQDFcWGkQDSDcAHwVCNw5PHhYTXQ==";
constexpr int kDefaultSyncPort = 9876;

std::string trimmed(std::string_view s) {
  // The b < e tests stop the two ends at each other, so blank input gives an empty string instead
  // of an underflowing length.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envOr(const char* name, std::string_view fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}

std::string xdgBase(const char* var, const char* homeRelative) {
  std::string base = env(var);
  if (!base.empty()) return base;
  std::string home = env("HOME");
  // Without HOME the folder becomes relative to the working directory, e.g. ./.config.
  return (home.empty() ? std::string(".") : home) + "/" + homeRelative;
}

int SyncPort() {
  std::string v = env("QUORVEL_SYNC_PORT");
  int port = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  // from_chars accepts no leading space or plus sign and stops at the first foreign character,
  // which the ptr test catches: 98x parses as 98 but leaves x unread. 70000 parses fully and fails
  // the range test.
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || port < 1 || port > 65535) {
    return kDefaultSyncPort;
  }
  return port;
}

std::string TileBaseURL() { return envOr("QUORVEL_TILE_BASE_URL", kDefaultTileBase); }

std::string UserAgent() {
  std::string v = env("QUORVEL_USER_AGENT");
  if (!v.empty()) return v;
  return "Quorvel/" + std::string(kAppVersion) + " (+" + std::string(kMakerAddress) + ")";
}

std::string UpdateManifestURL() {
  std::string v = env("QUORVEL_UPDATE_URL");
  if (!v.empty()) return v;
  return deobfuscate(kObfuscatedUpdateURL);
}

std::vector<std::string> OverpassURLs() {
  std::string v = env("QUORVEL_OVERPASS_URLS");
  if (v.empty()) {
    return {"https://overpass-api.de/api/interpreter", "https://lz4.overpass-api.de/api/interpreter",
            "https://z.overpass-api.de/api/interpreter",
            "https://maps.mail.ru/osm/tools/overpass/api/interpreter"};
  }
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive because start equals the size after a trailing comma. For "a, ,b" start
  // goes 0, 2, 4, 6 and the blank middle part is dropped, giving a and b.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string part = trimmed(std::string_view(v).substr(start, comma - start));
    if (!part.empty()) out.push_back(part);
    start = comma + 1;
  }
  return out;
}

std::string OsmWebURL() { return envOr("QUORVEL_OSM_WEB_URL", "https://www.openstreetmap.org"); }
std::string NominatimURL() {
  return envOr("QUORVEL_NOMINATIM_URL", "https://nominatim.openstreetmap.org/search");
}
std::string NrwWmsBase() { return envOr("QUORVEL_NRW_WMS_BASE", "https://www.wms.nrw.de"); }
std::string OsmTileBase() { return envOr("QUORVEL_OSM_TILE_BASE", "https://tile.openstreetmap.org"); }
std::string CartoBase() { return envOr("QUORVEL_CARTO_BASE", "https://basemaps.cartocdn.com"); }

}  // namespace quorvel::config
