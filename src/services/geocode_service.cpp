/*
 * Looks up an address over HTTP and turns the JSON answer into a list of named positions.
 * SearchAddress checks the query, waits for its turn at the pacer, sends one request and then
 * reads the answer strictly: a wrong structure fails the search, while an unusable coordinate
 * costs just its own entry. The pacer is shared state, so concurrent searches queue there.
 */
#include "services/geocode_service.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "config/config.h"
#include "logger/logger.h"
#include "util/json_bounded.h"

namespace quorvel {
namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// A decimal number filling the whole text (an optional leading "+" as well); non-finite
// values do not count as coordinates.
bool parseCoordinate(const std::string& text, double& out) {
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars ignores the locale and skips no blanks. "52.5" passes, " 52.5" fails at once and
  // "52.5x" stops before the end; "inf" parses but is not finite. out may have been written even
  // when the result is false.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out);
}

// The text of a field of one answer entry: absent or null gives empty text; any other
// non-text value makes the answer unreadable.
Result<std::string> textField(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("field \"{}\" is not a text", key);
  return it->get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const GeocodeResult& r) {
  j = nlohmann::json{{"display_name", r.DisplayName}, {"lat", r.Lat}, {"lon", r.Lon}};
}

RequestPacer::Clock::time_point RequestPacer::waitTurn() {
  Clock::time_point slot;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // last_ may lie in the future, as it holds the latest slot given out. With a 1 s interval,
    // three calls at time 0 get the slots 0, 1 and 2 s. used_ keeps the zero start value from
    // counting as a real request.
    slot = (used_ && last_ + interval_ > now) ? last_ + interval_ : now;
    last_ = slot;
    used_ = true;
  }
  // Sleeping happens outside the lock, so other callers can reserve their slots meanwhile.
  std::this_thread::sleep_until(slot);
  return slot;
}

std::shared_ptr<RequestPacer> RequestPacer::nominatim() {
  static auto pacer = std::make_shared<RequestPacer>(std::chrono::seconds(1));
  return pacer;
}

GeocodeService::GeocodeService(std::shared_ptr<http::Client> client, std::shared_ptr<RequestPacer> pacer)
    : client_(client ? std::move(client) : http::makeServiceClient(std::chrono::seconds(20))),
      pacer_(pacer ? std::move(pacer) : RequestPacer::nominatim()) {}

void GeocodeService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(ctxMu_);
  ctx_ = std::move(ctx);
}

Result<std::vector<GeocodeResult>> GeocodeService::SearchAddress(const std::string& query) {
  // Tested before the pacer, so a refused query uses up no slot. The size is in bytes: "Öl" has
  // three in UTF-8 and passes.
  if (query.size() < 3) return fail("Suchbegriff ist zu kurz");

  pacer_->waitTurn();  // counts as sent whatever the outcome

  http::Request req;
  // Unescaped, a "&" in the query would end the q parameter and start another.
  req.url = config::NominatimURL() + "?q=" + http::queryEscape(query) + "&format=json&limit=5&addressdetails=0";
  req.maxBodyBytes = kMaxAnswerBytes;
  auto resp = client_->send(std::move(req));
  if (!resp) return wrap("Adresssuche nicht erreichbar", resp.error());
  if (resp->status == 429) return fail("Adresssuche ist ausgelastet — kurz warten und erneut versuchen");
  if (resp->status != 200) return failf("Adresssuche antwortete mit HTTP {}", resp->status);

  auto doc = jsonutil::parseBounded(resp->body);
  if (doc.is_discarded()) return wrap("Antwort der Adresssuche war unlesbar", Error("invalid JSON"));
  // A JSON null counts as an empty list and gives a successful search without results.
  if (!doc.is_array() && !doc.is_null()) {
    return wrap("Antwort der Adresssuche war unlesbar", Error("the answer is not a list"));
  }

  std::vector<GeocodeResult> results;
  if (doc.is_array()) {
    for (const auto& entry : doc) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) {
        return wrap("Antwort der Adresssuche war unlesbar", Error("an entry is not an object"));
      }
      auto name = textField(entry, "display_name");
      auto lat = textField(entry, "lat");
      auto lon = textField(entry, "lon");
      for (auto* f : {&name, &lat, &lon}) {
        if (!*f) return wrap("Antwort der Adresssuche war unlesbar", f->error());
      }
      GeocodeResult r;
      // A missing lat or lon arrives here as empty text, fails to parse and drops this entry
      // alone. A missing name is kept as empty text.
      if (!parseCoordinate(*lat, r.Lat) || !parseCoordinate(*lon, r.Lon)) continue;
      r.DisplayName = *name;
      results.push_back(std::move(r));
    }
  }
  log::info("[Geocode] address search",
            {{"query", query}, {"results", static_cast<unsigned long>(results.size())}});
  return results;
}

}  // namespace quorvel
