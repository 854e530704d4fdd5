// Writes one tour as a GPX 1.1 file (spots and their research waypoints as wpt, the spots
// as one rte) or a KML 2.2 file (a folder per spot with its waypoints, a route line).
// Stateless: every call reads the tour and waypoints afresh. A target that is one of the
// program's own data files is refused before anything is read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel {

// The user's message when the target belongs to the program's own data.
inline constexpr std::string_view kOwnDataRefused =
    "Export abgelehnt: Die Datei gehört zu Quorvels eigenen Daten. Bitte einen anderen Speicherort wählen.";

class ExportService {
 public:
  // dataDir: the data folder whose files an export may never replace; empty means the
  // process's data folder (db::dataDir()) at the time of each call.
  explicit ExportService(std::filesystem::path dataDir = {}) : dataDir_(std::move(dataDir)) {}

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

  // Whether target, with symbolic links and ".." resolved (for a file that does not exist
  // yet, through its folder), is one of dataDir's own files: database.db and
  // osint_store.db with their -wal, -shm and -journal files, settings.json and
  // plugins_config.json with their kept and temporary copies, or anything inside backups,
  // media, tiles, uploads, plugins or webview_cache.
  static bool isOwnDataFile(const std::filesystem::path& target, const std::filesystem::path& dataDir);

 private:
  std::filesystem::path dataDir_;
};

}  // namespace quorvel
