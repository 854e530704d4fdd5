/*
 * Turns a coordinate into a WMS GetFeatureInfo request and picks the reply apart with regular
 * expressions instead of an XML parser. A lookup runs queryString, the HTTP client and parseAnswer
 * in that order, then logs the outcome. The two helpers are static and use no member state, and
 * the compiled patterns are shared read-only by all instances.
 */
#include "services/cadastre_service.h"

#include <re2/re2.h>

#include <cctype>

#include "config/config.h"
#include "logger/logger.h"
#include "util/numfmt.h"

namespace quorvel {
namespace {

constexpr std::size_t kMaxAnswerBytes = 4 << 20;

// Byte-wise (Latin-1) matching: the patterns are ASCII, and an answer with a stray
// non-UTF-8 byte inside a value must still match.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Each group needs at least one character and stops at the next "<", so an empty element counts as
// no match.
struct Patterns {
  RE2 parcel{"<adv:flurstueckskennzeichen>([^<]+)</adv:flurstueckskennzeichen>", byteOptions()};
  RE2 flur{"<adv:flurnummer>([^<]+)</adv:flurnummer>", byteOptions()};
  RE2 district{"<adv:gemarkungsnummer>([^<]+)</adv:gemarkungsnummer>", byteOptions()};
  RE2 house{"<adv:hausnummer>([^<]+)</adv:hausnummer>", byteOptions()};
};

// Compiled once, on first use, for the life of the process.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// First match's group, white space trimmed, then ALKIS's padding underscores removed.
std::string field(std::string_view body, const RE2& re) {
  // The piece points into body; nothing is copied until the trimmed text is returned.
  re2::StringPiece piece;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), re, &piece)) return {};
  // White space goes first, since a trailing newline would shield the underscores: "0512__\n"
  // becomes "0512__", then "0512". A value of underscores alone ends up empty, just like a missing
  // element.
  std::string_view group(piece.data(), piece.size());
  while (!group.empty() && std::isspace(static_cast<unsigned char>(group.front()))) group.remove_prefix(1);
  while (!group.empty() && std::isspace(static_cast<unsigned char>(group.back()))) group.remove_suffix(1);
  while (!group.empty() && group.back() == '_') group.remove_suffix(1);
  return std::string(group);
}

}  // namespace

void to_json(nlohmann::json& j, const CadastreInfo& c) {
  // nlohmann::json finds this function by argument type, so it must stay in the namespace of
  // CadastreInfo.
  j = nlohmann::json{{"parcel_id", c.ParcelID},
                     {"flur_number", c.FlurNumber},
                     {"district", c.District},
                     {"house_number", c.HouseNumber},
                     {"empty", c.Empty}};
}

CadastreService::CadastreService(std::shared_ptr<http::Client> client)
    : client_(client ? std::move(client) : http::makeServiceClient(std::chrono::seconds(45))) {
  (void)patterns();
}

void CadastreService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(ctxMu_);
  ctx_ = std::move(ctx);
}

std::string CadastreService::queryString(double lat, double lon) {
  // Longitude comes before latitude in the box: lat 51.5, lon 7.25 gives
  // 7.249,51.499,7.251,51.501. Pixel 128,128 of the 256 x 256 image then falls on the point
  // itself.
  std::string bbox = numfmt::fixed6(lon - 0.001) + "," + numfmt::fixed6(lat - 0.001) + "," +
                     numfmt::fixed6(lon + 0.001) + "," + numfmt::fixed6(lat + 0.001);
  return "SERVICE=WMS&VERSION=1.1.1&REQUEST=GetFeatureInfo&LAYERS=adv_alkis_flurstuecke"
         "&QUERY_LAYERS=adv_alkis_flurstuecke&STYLES=&FORMAT=image/png&SRS=EPSG:4326&BBOX=" +
         bbox + "&WIDTH=256&HEIGHT=256&X=128&Y=128&INFO_FORMAT=text/xml&FEATURE_COUNT=3";
}

CadastreInfo CadastreService::parseAnswer(std::string_view body) {
  const Patterns& p = patterns();
  CadastreInfo info;
  info.ParcelID = field(body, p.parcel);
  info.FlurNumber = field(body, p.flur);
  info.District = field(body, p.district);
  info.HouseNumber = field(body, p.house);
  // The parcel id alone decides; any body without one, even an XML error report, reads as empty.
  info.Empty = info.ParcelID.empty();
  return info;
}

Result<CadastreInfo> CadastreService::LookupCadastre(double lat, double lon) {
  http::Request req;
  req.url = config::NrwWmsBase() + "/geobasis/wms_nw_alkis?" + queryString(lat, lon);
  req.maxBodyBytes = kMaxAnswerBytes;
  auto resp = client_->send(std::move(req));
  if (!resp) return wrap("Katasterdienst nicht erreichbar", resp.error());
  if (resp->status != 200) return failf("Katasterdienst antwortete mit HTTP {}", resp->status);

  CadastreInfo info = parseAnswer(resp->body);
  if (info.Empty) {
    log::info("[Cadastre] no parcel found", {{"lat", lat}, {"lon", lon}});
  } else {
    log::info("[Cadastre] parcel found", {{"parcel", info.ParcelID}, {"flur", info.FlurNumber}});
  }
  return info;
}

}  // namespace quorvel
