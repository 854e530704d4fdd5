// The place finder's backend: one Overpass query for the chosen categories, sent to the
// mirrors in turn until one answers with JSON; every element is scored and explained,
// the list sorted and kept in the catalogue's offline cache, which later searches can
// ask without network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/http_client.h"
#include "services/osint_scoring.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

struct SearchCategory {
  std::string ID, Label, Description, Hint;
};
void to_json(nlohmann::json& j, const SearchCategory& c);  // id, label, description, hint

struct OSINTResult {
  std::string OSMType;
  int64_t OSMID = 0;
  std::string Name;
  std::string Category;
  double Latitude = 0, Longitude = 0;
  double DistanceKm = 0;
  osint::Tags Tags;
  std::string Reason;
  std::string OSMLink;
  int Score = 0;
  bool FromCache = false;
  std::string FoundAt;
};
void to_json(nlohmann::json& j, const OSINTResult& r);

// Great-circle distance in kilometres (mean earth radius 6371 km).
double haversineKm(double lat1, double lon1, double lat2, double lon2);

namespace osint {

// Answer bytes kept from a mirror; a longer answer is cut and then fails to decode.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

// Overpass QL for the categories (indices into the fixed table, in table order).
std::string buildOverpassQuery(const std::vector<std::size_t>& categories, double lat, double lon, double radiusKm);

// Turns the text of an Overpass answer into sorted results. Text that is not JSON or is
// nested too deep, and wrong types anywhere, make the whole answer unreadable (the error's
// text says where); elements at exactly 0,0 or off the globe are dropped. A remark with no
// element is the service's refusal and comes back as the German sentence the page shows.
Result<std::vector<OSINTResult>> resultsFromBody(std::string_view body, double lat, double lon);

// Higher score first, then nearer first, then in the order given.
void sortResults(std::vector<OSINTResult>& results);

}  // namespace osint

class OSINTSearchService {
 public:
  // Default: a service client with the application's user agent and a 90 s time-out.
  explicit OSINTSearchService(std::shared_ptr<http::Client> client = nullptr);
  // Ends requests still waiting on a mirror.
  ~OSINTSearchService();

  void SetContext(WindowContextPtr ctx);

  std::vector<SearchCategory> GetSearchCategories() const;

  // Errors are German sentences the page shows as they are.
  Result<std::vector<OSINTResult>> SearchOSINT(double lat, double lon, double radiusKm,
                                               const std::vector<std::string>& categories);
  Result<std::vector<OSINTResult>> SearchOSINTOffline(double lat, double lon, double radiusKm,
                                                      const std::vector<std::string>& categories);
  // {"count": n, "newest": "YYYY-MM-DD HH:MM:SS" or ""}; only "count" without a database.
  nlohmann::json GetOfflineStats();
  Status ClearOfflineCache();

  // The body of the first mirror that answers 200 with something that looks like JSON.
  Result<std::string> postWithFallback(const std::string& query);
  // Stores results in one transaction; problems are logged, never returned.
  void cacheResults(const std::vector<OSINTResult>& results);

 private:
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<http::CancelToken> cancel_ = std::make_shared<http::CancelToken>();
  std::mutex ctxMu_;
  WindowContextPtr ctx_;  // guarded by ctxMu_
};

}  // namespace quorvel
