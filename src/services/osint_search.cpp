#include "services/osint_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config.h"
#include "db/database.h"
#include "logger/logger.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace quorvel {
namespace {

struct CategoryDef {
  std::string_view id, label, description, hint;
  std::vector<std::string_view> selectors;
};

const std::array<CategoryDef, 6>& categoryTable() {
  static const std::array<CategoryDef, 6> table{{
      {"buildings",
       "Verlassene Gebäude",
       "Ruinen, leerstehende Häuser, verfallene Bauten",
       "Die ergiebigste Kategorie für den Einstieg",
       {R"(["building"="ruins"])", R"(["historic"="ruins"])", R"(["ruins"="yes"])", R"(["abandoned"="yes"])"}},
      {"industry",
       "Industrie & Gewerbe",
       "Stillgelegte Fabriken, Werke, Lagerhallen, Kraftwerke",
       "Klassisches Urbex-Terrain im Ruhrgebiet",
       {R"(["abandoned"="industrial"])", R"(["landuse"="industrial"]["abandoned"="yes"])",
        R"(["man_made"]["abandoned"="yes"])", R"(["man_made"]["disused"="yes"])", R"(["power"]["abandoned"="yes"])",
        R"(["power"]["disused"="yes"])"}},
      {"mining",
       "Bergbau",
       "Zechen, Stollen, Halden, Fördertürme",
       "Oft gesichert — Zustand vorab prüfen",
       {R"(["man_made"="mineshaft"])", R"(["man_made"="adit"])", R"(["historic"="mine"])",
        R"(["historic"="mine_shaft"])", R"(["disused:landuse"="quarry"])", R"(["abandoned:landuse"="quarry"])"}},
      {"military",
       "Militär (verlassen)",
       "Ehemalige Kasernen, Bunker, Anlagen",
       "Nur stillgelegte Objekte — aktive Anlagen sind ausgeschlossen",
       {R"(["abandoned:military"])", R"(["disused:military"])", R"(["military"]["abandoned"="yes"])",
        R"(["military"]["disused"="yes"])", R"(["military"]["ruins"="yes"])", R"(["historic"="bunker"])",
        R"(["historic"="battlefield"])"}},
      {"railway",
       "Bahnanlagen",
       "Stillgelegte Strecken, Bahnhöfe, Stellwerke",
       "Sehr viele Treffer — meist Trassen, keine Gebäude",
       {R"(["railway"="abandoned"])", R"(["railway"="disused"])", R"(["railway"="razed"])",
        R"(["abandoned:railway"])", R"(["disused:railway"])"}},
      {"public",
       "Öffentliche Gebäude",
       "Kliniken, Schulen, Hotels, Schwimmbäder, Kirchen",
       "Häufig übersehen, oft lohnend",
       {R"(["amenity"]["disused"="yes"])", R"(["amenity"]["abandoned"="yes"])", R"(["leisure"]["disused"="yes"])",
        R"(["leisure"]["abandoned"="yes"])", R"(["tourism"]["disused"="yes"])", R"(["tourism"]["abandoned"="yes"])"}},
  }};
  return table;
}

constexpr double kDefaultRadiusKm = 10;
constexpr double kMaxLiveRadiusKm = 50;
// Half the earth's circumference: every point is nearer, so a larger radius changes nothing.
constexpr double kMaxOfflineRadiusKm = 20038;

Status checkPoint(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180) {
    return fail("ungültiger Suchpunkt: Breite muss zwischen -90 und 90, Länge zwischen -180 und 180 Grad liegen");
  }
  return {};
}

double clampRadius(double r, double max) {
  if (std::isnan(r) || r <= 0) return kDefaultRadiusKm;
  return r > max ? max : r;
}

std::string mirrorHead(std::string_view body) {
  std::string_view head = body.substr(0, 64);
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = head.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = head.find_last_not_of(ws);
  return std::string(head.substr(b, e - b + 1));
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A coordinate column; a row written by hand with a text or NULL there reads as 0 or the
// number the text starts with.
double realOf(const db::RowCursor& row, std::size_t i) {
  auto v = row.value(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

// Field readers for the answer: absent or null is "not there", anything of another type
// makes the answer unreadable.
Result<const nlohmann::json*> field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<double> number(const nlohmann::json& obj, const char* key, std::string_view where) {
  auto f = field(obj, key);
  if (!f) return std::unexpected(f.error());
  if (!*f) return 0.0;
  if (!(*f)->is_number()) return failf("\"{}\" of {} is not a number", key, where);
  return (*f)->get<double>();
}

// The answer is the caller's to give up: the tag texts are moved out of it. Its object
// keys are in the same order as the map's, so each goes in at the end.
Result<osint::Tags> tagsOf(nlohmann::json& element) {
  auto it = element.find("tags");
  osint::Tags tags;
  if (it == element.end() || it->is_null()) return tags;
  if (!it->is_object()) return fail("\"tags\" of an element is not an object");
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) return failf("tag \"{}\" is not a text", k);
    tags.emplace_hint(tags.end(), k, std::move(v.get_ref<std::string&>()));
  }
  return tags;
}

}  // namespace

void to_json(nlohmann::json& j, const SearchCategory& c) {
  j = nlohmann::json{{"id", c.ID}, {"label", c.Label}, {"description", c.Description}, {"hint", c.Hint}};
}

void to_json(nlohmann::json& j, const OSINTResult& r) {
  j = nlohmann::json{{"osm_type", r.OSMType},   {"osm_id", r.OSMID},
                     {"name", r.Name},          {"category", r.Category},
                     {"latitude", r.Latitude},  {"longitude", r.Longitude},
                     {"distance_km", r.DistanceKm}, {"tags", r.Tags},
                     {"reason", r.Reason},      {"osm_link", r.OSMLink},
                     {"score", r.Score},        {"from_cache", r.FromCache},
                     {"found_at", r.FoundAt}};
}

double haversineKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180;
  double dLat = (lat2 - lat1) * rad, dLon = (lon2 - lon1) * rad;
  double s1 = std::sin(dLat / 2), s2 = std::sin(dLon / 2);
  double a = s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2;
  return 12742 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

namespace osint {

std::string buildOverpassQuery(const std::vector<std::size_t>& categories, double lat, double lon,
                               double radiusKm) {
  auto metres = static_cast<long long>(radiusKm * 1000);
  std::string area = fmt::format("(around:{},{:.6f},{:.6f})", metres, lat, lon);
  std::string statements;
  for (auto idx : categories) {
    for (auto sel : categoryTable().at(idx).selectors) {
      if (!statements.empty()) statements += '\n';
      statements += fmt::format("nwr{}{};", sel, area);
    }
  }
  return fmt::format("[out:json][timeout:60];\n(\n{}\n);\nout center tags;", statements);
}

void sortResults(std::vector<OSINTResult>& results) {
  // Sorted as small keys, then each result moved once: moving the results themselves
  // through the sort costs more than the comparisons.
  struct Key {
    int score;
    double distance;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) keys.push_back({results[i].Score, results[i].DistanceKm, i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.index < b.index;
  });
  std::vector<OSINTResult> sorted;
  sorted.reserve(results.size());
  for (const Key& k : keys) sorted.push_back(std::move(results[k.index]));
  results = std::move(sorted);
}

Result<std::vector<OSINTResult>> resultsFromAnswer(const nlohmann::json& answer, double lat, double lon) {
  return resultsFromAnswer(nlohmann::json(answer), lat, lon);
}

Result<std::vector<OSINTResult>> resultsFromAnswer(nlohmann::json&& answer, double lat, double lon) {
  std::vector<OSINTResult> results;
  if (answer.is_null()) return results;
  if (!answer.is_object()) return fail("the answer is not an object");
  auto elements = field(answer, "elements");
  if (!elements) return std::unexpected(elements.error());
  std::string remark;
  if (auto r = field(answer, "remark"); *r) {
    if (!(*r)->is_string()) return fail("\"remark\" is not a text");
    remark = (*r)->get<std::string>();
  }
  if (*elements && !(*elements)->is_array()) return fail("\"elements\" is not a list");
  std::size_t count = *elements ? (*elements)->size() : 0;
  if (!remark.empty() && count == 0) {
    log::warn("[OSINT] overpass returned a remark", {{"remark", remark}});
    return failf(
        "Die Suche wurde vom Kartendienst abgebrochen ({}). Kleinerer Radius oder weniger Kategorien helfen meist",
        trimmed(remark));
  }
  if (count == 0) return results;

  const std::string base = [] {
    std::string b = config::OsmWebURL();
    while (b.ends_with('/')) b.pop_back();
    return b;
  }();
  results.reserve(count);
  for (auto& el : answer.at("elements")) {
    if (el.is_null()) continue;
    if (!el.is_object()) return fail("an element is not an object");
    OSINTResult r;
    auto type = field(el, "type");
    if (*type) {
      if (!(*type)->is_string()) return fail("\"type\" of an element is not a text");
      r.OSMType = (*type)->get<std::string>();
    }
    auto id = field(el, "id");
    if (*id) {
      if (!(*id)->is_number_integer() ||
          ((*id)->is_number_unsigned() &&
           (*id)->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        return fail("\"id\" of an element is not a whole number");
      }
      r.OSMID = (*id)->get<int64_t>();
    }
    auto la = number(el, "lat", "an element");
    auto lo = number(el, "lon", "an element");
    if (!la) return std::unexpected(la.error());
    if (!lo) return std::unexpected(lo.error());
    r.Latitude = *la;
    r.Longitude = *lo;
    auto center = field(el, "center");
    if (*center) {
      if (!(*center)->is_object()) return fail("\"center\" of an element is not an object");
      auto cla = number(**center, "lat", "a centre");
      auto clo = number(**center, "lon", "a centre");
      if (!cla) return std::unexpected(cla.error());
      if (!clo) return std::unexpected(clo.error());
      r.Latitude = *cla;
      r.Longitude = *clo;
    }
    if (r.Latitude == 0 && r.Longitude == 0) continue;
    // A position off the globe cannot be shown nor searched again.
    if (r.Latitude < -90 || r.Latitude > 90 || r.Longitude < -180 || r.Longitude > 180) continue;
    auto tags = tagsOf(el);
    if (!tags) return std::unexpected(tags.error());
    r.Tags = std::move(*tags);
    auto name = r.Tags.find("name");
    r.Name = (name != r.Tags.end() && !name->second.empty()) ? name->second : describeUnnamed(r.Tags);
    r.Category = matchCategory(r.Tags);
    r.DistanceKm = haversineKm(lat, lon, r.Latitude, r.Longitude);
    r.Score = scoreResult(r.Tags);
    r.Reason = explainMatch(r.Tags);
    r.OSMLink = fmt::format("{}/{}/{}", base, r.OSMType, r.OSMID);
    results.push_back(std::move(r));
  }
  sortResults(results);
  return results;
}

}  // namespace osint

OSINTSearchService::OSINTSearchService(std::shared_ptr<http::Client> client)
    : client_(client ? std::move(client) : http::makeServiceClient(std::chrono::seconds(90))) {}

OSINTSearchService::~OSINTSearchService() {
  std::lock_guard lock(ctxMu_);
  cancel_->cancel();
}

void OSINTSearchService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(ctxMu_);
  // Requests belong to the context they started under: when it goes, they end.
  if (ctx_ && ctx_ != ctx) {
    cancel_->cancel();
    cancel_ = std::make_shared<http::CancelToken>();
  }
  ctx_ = std::move(ctx);
}

std::vector<SearchCategory> OSINTSearchService::GetSearchCategories() const {
  std::vector<SearchCategory> out;
  for (const auto& c : categoryTable()) {
    out.push_back({std::string(c.id), std::string(c.label), std::string(c.description), std::string(c.hint)});
  }
  return out;
}

Result<std::string> OSINTSearchService::postWithFallback(const std::string& query) {
  std::shared_ptr<http::CancelToken> cancel;
  {
    std::lock_guard lock(ctxMu_);
    cancel = cancel_;
  }
  const std::string body = "data=" + http::queryEscape(query);
  Error last("keine Kartendienst-Adresse eingestellt");
  for (const auto& mirror : config::OverpassURLs()) {
    http::Request req;
    req.method = "POST";
    req.url = mirror;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", config::UserAgent()}};
    req.body = body;
    req.maxBodyBytes = osint::kMaxAnswerBytes;
    req.cancel = cancel;
    auto resp = client_->send(std::move(req));
    if (!resp) {
      log::warn("[OSINT] mirror unreachable", {{"mirror", mirror}, {"err", resp.error().message}});
      last = resp.error();
      if (cancel->cancelled()) break;
      continue;
    }
    if (resp->status == 429) {
      log::warn("[OSINT] mirror rate-limited", {{"mirror", mirror}});
      last = Error("Kartendienst ist ausgelastet (HTTP 429)");
      continue;
    }
    if (resp->status == 200) {
      std::string head = mirrorHead(resp->body);
      if (!head.empty() && head.front() == '{') return std::move(resp->body);
      log::warn("[OSINT] mirror returned non-JSON", {{"mirror", mirror}, {"head", head}});
      last = Error("Kartendienst ist überlastet");
      continue;
    }
    log::warn("[OSINT] mirror returned error", {{"mirror", mirror}, {"status", resp->status}});
    last = Error(fmt::format("Kartendienst antwortete mit HTTP {}", resp->status));
  }
  return wrap("kein Kartendienst erreichbar", last);
}

namespace {

// Indices into the table, in table order; all six for an empty request.
std::vector<std::size_t> selectCategories(const std::vector<std::string>& ids) {
  std::vector<std::size_t> out;
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  for (std::size_t i = 0; i < categoryTable().size(); ++i) {
    if (ids.empty() || wanted.contains(categoryTable()[i].id)) out.push_back(i);
  }
  return out;
}

}  // namespace

Result<std::vector<OSINTResult>> OSINTSearchService::SearchOSINT(double lat, double lon, double radiusKm,
                                                                 const std::vector<std::string>& categories) {
  if (auto ok = checkPoint(lat, lon); !ok) return std::unexpected(ok.error());
  radiusKm = clampRadius(radiusKm, kMaxLiveRadiusKm);
  auto selected = selectCategories(categories);
  if (selected.empty()) return fail("keine gültige Kategorie ausgewählt");

  auto body = postWithFallback(osint::buildOverpassQuery(selected, lat, lon, radiusKm));
  if (!body) return std::unexpected(body.error());

  auto doc = jsonutil::parseBounded(*body);
  if (doc.is_discarded()) {
    return wrap("Antwort des Kartendienstes war unlesbar",
                Error(jsonutil::depthWithin(*body) ? "kein gültiges JSON" : "zu tief verschachtelt"));
  }
  body->clear();
  body->shrink_to_fit();
  auto results = osint::resultsFromAnswer(std::move(doc), lat, lon);
  if (!results) {
    if (results.error().message.starts_with("Die Suche wurde")) return std::unexpected(results.error());
    return wrap("Antwort des Kartendienstes war unlesbar", results.error());
  }
  log::info("[OSINT] search completed", {{"lat", lat},
                                         {"lon", lon},
                                         {"radius_km", radiusKm},
                                         {"categories", static_cast<unsigned long>(selected.size())},
                                         {"results", static_cast<unsigned long>(results->size())}});
  cacheResults(*results);
  return results;
}

void OSINTSearchService::cacheResults(const std::vector<OSINTResult>& results) {
  db::Database* db = db::instance();
  if (!db || results.empty()) return;
  auto tx = db->begin();
  if (!tx) {
    log::warn("[OSINT] cache transaction failed", {{"err", tx.error().message}});
    return;
  }
  static constexpr std::string_view kInsert =
      "\n\t\tINSERT INTO osint_cache\n\t\t\t(osm_key, osm_type, osm_id, name, category, latitude, "
      "longitude, tags, reason, score, found_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"
      " ON CONFLICT(osm_key) DO UPDATE SET osm_type = excluded.osm_type, osm_id = excluded.osm_id, name = excluded.name,"
      " category = excluded.category, latitude = excluded.latitude, longitude = excluded.longitude, tags = excluded.tags,"
      " reason = excluded.reason, score = excluded.score, found_at = excluded.found_at";
  unsigned long written = 0;
  std::string tags, key;
  for (const auto& r : results) {
    // The tag map as the JSON writer prints it; tags that are not UTF-8 cannot be written
    // as JSON, so their row is left out.
    tags.assign(1, '{');
    bool utf8 = true;
    for (const auto& [k, v] : r.Tags) {
      if (tags.size() > 1) tags += ',';
      utf8 = jsonutil::appendString(tags, k);
      tags += ':';
      utf8 = utf8 && jsonutil::appendString(tags, v);
      if (!utf8) break;
    }
    if (!utf8) continue;
    tags += '}';
    key.assign(r.OSMType).append(1, ':').append(std::to_string(r.OSMID));
    auto res = db->run(kInsert, {key, r.OSMType, r.OSMID, r.Name, r.Category, r.Latitude, r.Longitude, tags,
                                 r.Reason, r.Score});
    if (!res) {
      log::debug("[OSINT] caching one result failed", {{"key", key}, {"err", res.error().message}});
      continue;
    }
    ++written;
  }
  if (auto c = tx->commit(); !c) {
    log::warn("[OSINT] cache commit failed", {{"err", c.error().message}});
    return;
  }
  log::info("[OSINT] results cached", {{"count", written}});
}

Result<std::vector<OSINTResult>> OSINTSearchService::SearchOSINTOffline(double lat, double lon, double radiusKm,
                                                                        const std::vector<std::string>& categories) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  if (auto ok = checkPoint(lat, lon); !ok) return std::unexpected(ok.error());
  radiusKm = clampRadius(radiusKm, kMaxOfflineRadiusKm);

  constexpr double kmPerDegree = 111;
  double dLat = radiusKm / kmPerDegree;
  double dLon = radiusKm / (std::cos(lat * std::numbers::pi / 180) * kmPerDegree);
  std::unordered_set<std::string> wanted(categories.begin(), categories.end());
  const std::string base = [] {
    std::string b = config::OsmWebURL();
    while (b.ends_with('/')) b.pop_back();
    return b;
  }();

  std::vector<OSINTResult> results;
  auto st = (*db)->each(
      "\n\t\tSELECT osm_type, osm_id, name, category, latitude, longitude, tags, reason, score, found_at\n\t\tFROM "
      "osint_cache\n\t\tWHERE latitude BETWEEN ? AND ? AND longitude BETWEEN ? AND ?",
      {lat - dLat, lat + dLat, lon - dLon, lon + dLon}, [&](const db::RowCursor& row) {
        if (!wanted.empty() && !wanted.contains(std::string(row.text(3)))) return true;
        double rlat = realOf(row, 4), rlon = realOf(row, 5);
        double dist = haversineKm(lat, lon, rlat, rlon);
        if (!(dist <= radiusKm)) return true;
        OSINTResult r;
        r.OSMType = std::string(row.text(0));
        r.OSMID = row.int64(1);
        r.Name = std::string(row.text(2));
        r.Category = std::string(row.text(3));
        r.Latitude = rlat;
        r.Longitude = rlon;
        r.DistanceKm = dist;
        auto tags = jsonutil::parseBounded(row.text(6));
        if (tags.is_object()) {
          for (const auto& [k, v] : tags.items()) {
            if (!v.is_string()) {
              r.Tags.clear();
              break;
            }
            r.Tags.emplace_hint(r.Tags.end(), k, v.get<std::string>());
          }
        }
        r.Reason = std::string(row.text(7));
        r.Score = static_cast<int>(row.int64(8));
        r.OSMLink = fmt::format("{}/{}/{}", base, r.OSMType, r.OSMID);
        r.FromCache = true;
        auto found = row.value(9);
        if (auto* s = std::get_if<std::string>(&found)) r.FoundAt = std::move(*s);
        results.push_back(std::move(r));
        return true;
      });
  if (!st) return wrap("failed to query osint cache", st.error());
  osint::sortResults(results);
  return results;
}

nlohmann::json OSINTSearchService::GetOfflineStats() {
  db::Database* db = db::instance();
  if (!db) return nlohmann::json{{"count", 0}};
  int64_t count = 0;
  std::string newest;
  (void)db->each("SELECT COUNT(*), MAX(found_at) FROM osint_cache", {}, [&](const db::RowCursor& row) {
    count = row.int64(0);
    newest = std::string(row.text(1));
    return false;
  });
  return nlohmann::json{{"count", count}, {"newest", newest}};
}

Status OSINTSearchService::ClearOfflineCache() {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto res = (*db)->run("DELETE FROM osint_cache");
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace quorvel
