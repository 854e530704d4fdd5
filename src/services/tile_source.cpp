/*
 * Chooses the base address for map tiles, derives the credit line from its host and cleans up an
 * address typed by the user. resolveTileSource takes the first non-empty candidate and passes it
 * to tileAttribution, so address and credit match. It does not normalise: text from
 * normaliseTileBaseURL has to be what gets stored, since it is used later exactly as it stands.
 */
#include "services/tile_source.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/core/http_client.h"

namespace quorvel {
namespace {

constexpr size_t kMaxLength = 2048;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Matches whole host labels: "a.carto.com" belongs to "carto.com", "mycarto.com" does not, because
// the character before the suffix must be a dot. The size comparison keeps that index from
// wrapping below zero.
bool hostIs(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

void to_json(nlohmann::json& j, const TileSource& s) {
  j = nlohmann::json{{"url", s.URL}, {"source", s.Source}, {"attribution", s.Attribution}, {"setting", s.Setting}};
}

TileSource resolveTileSource(std::string_view setting) {
  TileSource out;
  out.Setting = std::string(setting);
  if (std::string env = config::env("QUORVEL_TILE_BASE_URL"); !env.empty()) {
    out.URL = env;
    out.Source = "env";
  } else if (!setting.empty()) {
    out.URL = std::string(setting);
    out.Source = "settings";
  } else {
    out.URL = config::TileBaseURL();
    out.Source = "default";
  }
  out.Attribution = tileAttribution(out.URL);
  return out;
}

std::string tileAttribution(std::string_view url) {
  auto parts = http::parseURL(url);
  // An address that does not parse counts as an empty host, matches no provider and gets the
  // neutral text below.
  std::string host = parts ? parts->host : std::string();
  if (hostIs(host, "cartocdn.com") || hostIs(host, "carto.com")) return "© CARTO, © OpenStreetMap-Mitwirkende";
  if (hostIs(host, "opentopomap.org")) return "© OpenStreetMap-Mitwirkende, SRTM | Kartendarstellung © OpenTopoMap (CC-BY-SA)";
  if (hostIs(host, "openstreetmap.org") || hostIs(host, "openstreetmap.de") || hostIs(host, "openstreetmap.fr")) {
    return "© OpenStreetMap-Mitwirkende";
  }
  if (host.empty()) return "Namensnennung laut Nutzungsbedingungen des Kachelservers";
  return "Eigener Kachelserver (" + host + ") — Namensnennung laut dessen Nutzungsbedingungen";
}

Result<std::string> normaliseTileBaseURL(std::string_view input) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!input.empty() && space(input.front())) input.remove_prefix(1);
  while (!input.empty() && space(input.back())) input.remove_suffix(1);
  std::string url(input);
  // Blank input succeeds here, before the scheme check could refuse it.
  if (url.empty()) return url;
  if (url.size() > kMaxLength) return fail("Die Kachel-Adresse ist zu lang.");

  // A pasted template: the app adds "/z/x/y.png" itself.
  for (std::string_view tail : {"/{z}/{x}/{y}.png", "/{z}/{x}/{y}"}) {
    if (url.ends_with(tail)) url.resize(url.size() - tail.size());
  }
  while (!url.empty() && url.back() == '/') url.pop_back();

  // Only the scheme test uses the lower-case copy; the returned address keeps its case, as paths
  // may depend on it.
  std::string low = lower(url);
  if (!low.starts_with("http://") && !low.starts_with("https://")) {
    return fail("Die Kachel-Adresse muss mit http:// oder https:// beginnen.");
  }
  // The unsigned parameter matters: as signed chars, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return fail("Die Kachel-Adresse darf keine Leerzeichen enthalten.");
  }
  // The tile path is appended as text, so after a "?" or "#" it would no longer be part of the
  // path. Braces left at this point belong to other placeholders, such as "{s}".
  if (url.find_first_of("?#{}") != std::string::npos) {
    return fail("Die Kachel-Adresse darf keine Parameter (?, #) oder Platzhalter enthalten; die App hängt /z/x/y.png selbst an.");
  }
  std::string_view afterScheme = std::string_view(url).substr(url.find("//") + 2);
  auto parts = http::parseURL(url);
  if (!parts || parts->host.empty() || afterScheme.starts_with('/')) {
    return fail("Die Kachel-Adresse ist keine gültige Webadresse.");
  }
  // Looks only at the part before the first slash, so an "@" inside the path stays allowed.
  if (afterScheme.substr(0, afterScheme.find('/')).find('@') != std::string_view::npos) {
    return fail("Zugangsdaten in der Kachel-Adresse werden nicht unterstützt.");
  }
  return url;
}

}  // namespace quorvel
