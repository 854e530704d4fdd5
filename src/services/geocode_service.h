// Address search through Nominatim. Nominatim allows one request per second per
// application, so every search of the process reserves its send slot from one shared
// pacer; two searches started together are sent at least a second apart.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/http_client.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

struct GeocodeResult {
  std::string DisplayName;
  double Lat = 0;
  double Lon = 0;
};

void to_json(nlohmann::json& j, const GeocodeResult& r);  // display_name, lat, lon

// Hands out send times at least `interval` apart. The test and the update of the last
// send time happen under one lock, so concurrent callers never share a slot.
class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RequestPacer(std::chrono::milliseconds interval) : interval_(interval) {}

  // Sleeps until this caller's slot; returns the slot's time.
  Clock::time_point waitTurn();

  // The pacer all address searches of the process share.
  static std::shared_ptr<RequestPacer> nominatim();

 private:
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  Clock::time_point last_{};  // zero time: the first request goes at once
  bool used_ = false;
};

class GeocodeService {
 public:
  // Defaults: a service client with a 20 s time-out and the process-wide pacer.
  explicit GeocodeService(std::shared_ptr<http::Client> client = nullptr,
                          std::shared_ptr<RequestPacer> pacer = nullptr);

  void SetContext(WindowContextPtr ctx);

  // Up to five positions for the query (Nominatim's order); entries whose coordinates do
  // not parse are left out. Errors are the German messages the user reads.
  Result<std::vector<GeocodeResult>> SearchAddress(const std::string& query);

 private:
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<RequestPacer> pacer_;
  std::mutex ctxMu_;
  WindowContextPtr ctx_;  // guarded by ctxMu_
};

}  // namespace quorvel
