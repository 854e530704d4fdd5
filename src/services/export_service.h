// Writes one tour as a GPX 1.1 file (spots and their research waypoints as wpt, the spots
// as one rte) or a KML 2.2 file (a folder per spot with its waypoints, a route line).
// Stateless: every call reads the tour and waypoints afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel {

class ExportService {
 public:
  Status ExportTourToGPX(int64_t tourId, const std::string& path);
  Status ExportTourToKML(int64_t tourId, const std::string& path);

  // The waypoints of a spot in store order. Values that cannot be decrypted or parsed
  // come back as "" or 0; only a failing read fails.
  Result<std::vector<SpotWaypoint>> getWaypointsForSpot(int64_t spotId);

  // The general description of a tour: the "general_description" of a JSON object as the
  // tour planner stores it, otherwise the text unchanged.
  static std::string tourDescriptionText(std::string_view description);

  // The documents' bytes; separate from the file writing for the benchmark and tests.
  Result<std::string> buildGPX(const Tour& tour);
  Result<std::string> buildKML(const Tour& tour);
};

}  // namespace quorvel
