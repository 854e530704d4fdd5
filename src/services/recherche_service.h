// Research records of a spot: sources and typed waypoints, with their sensitive fields
// encrypted like the spot's own (db/crypto.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "models/records.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

class RechercheService {
 public:
  void SetContext(WindowContextPtr ctx);

  // Empty when the spot has none (the page receives null).
  Result<std::vector<SpotSource>> GetSourcesForSpot(int64_t spotId);
  Result<int64_t> CreateSource(const SpotSource& source);
  Status UpdateSource(const SpotSource& source);
  Status DeleteSource(int64_t id);

  Result<std::vector<SpotWaypoint>> GetWaypointsForSpot(int64_t spotId);
  Result<int64_t> CreateWaypoint(const SpotWaypoint& wp);
  Status UpdateWaypoint(const SpotWaypoint& wp);
  Status DeleteWaypoint(int64_t id);

 private:
  std::mutex mu_;  // guards ctx_
  WindowContextPtr ctx_;
};

}  // namespace quorvel
