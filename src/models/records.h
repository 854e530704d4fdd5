// The catalogue records exchanged with the page and the sync peer. JSON keys are lower
// snake case and always present, except a tour's "spots", omitted when empty. Timestamps
// travel as RFC 3339 texts; the zero time means unset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/timestamp.h"

namespace quorvel {

// Enumerations are stored and exchanged as these exact texts; the tables' CHECK
// constraints refuse anything else, the empty text included.
namespace enums {
inline constexpr std::array<std::string_view, 5> kCategory = {"Industrial", "Military", "Hospital", "Residential",
                                                               "Other"};
inline constexpr std::array<std::string_view, 4> kStatus = {"Unexplored", "Researched", "Visited", "Demolished"};
inline constexpr std::array<std::string_view, 3> kDangerLevel = {"Low", "Medium", "High"};
inline constexpr std::array<std::string_view, 4> kAccessibility = {"Open", "Difficult", "Locked", "Unknown"};
inline constexpr std::array<std::string_view, 4> kSubStatus = {"Coordinates Only", "In Research", "Ready to Visit",
                                                               "Archived"};
inline constexpr std::array<std::string_view, 3> kMediaType = {"Image", "Document", "Map"};
inline constexpr std::array<std::string_view, 4> kSourceType = {"Link", "Archive", "Book", "Oral"};
inline constexpr std::array<std::string_view, 4> kWaypointType = {"Structure", "Parking", "Entry Point",
                                                                  "Camera/Infiltration"};
inline constexpr std::string_view kDefaultSubStatus = "Coordinates Only";

template <size_t N>
constexpr bool oneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed)
    if (a == v) return true;
  return false;
}
}  // namespace enums

struct Spot {
  int64_t ID = 0;
  std::string Codename;  // never NULL in the table; stored plain (searchable)
  std::string RealName;
  double Latitude = 0;   // degrees
  double Longitude = 0;  // degrees
  std::string Category;
  std::string Status;
  std::string DangerLevel;
  std::string Accessibility;
  std::string NotesMarkdown;
  std::string HistoryChronicle;
  std::string SubStatus;  // research stage; empty reads as "Coordinates Only"
  std::string OwnerInfo;
  std::string CadastralID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

struct Tour {
  int64_t ID = 0;
  std::string Title;
  std::string PlannedDate;  // as read: RFC 3339 text when the column held a date
  std::string Description;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::vector<Spot> Spots;  // visit order; omitted from JSON when empty
};

struct Media {
  int64_t ID = 0;
  int64_t SpotID = 0;
  std::string FilePath;  // relative to the data folder, forward slashes
  std::string MediaType;
};

struct SpotSource {
  int64_t ID = 0;
  int64_t SpotID = 0;
  std::string SourceType;
  std::string SourceTitle;
  std::string SourceDate;
  std::string FindingsSummary;
  std::string URL;
};

struct SpotWaypoint {
  int64_t ID = 0;
  int64_t SpotID = 0;
  std::string WPType;
  double Latitude = 0;
  double Longitude = 0;
  std::string Description;
};

struct Tombstone {
  int64_t ID = 0;
  std::string RecordType;  // "spot" or "tour"
  int64_t RecordID = 0;
  Timestamp DeletedAt;
};

struct SearchFilters {
  std::string Status;       // empty: no filter
  std::string Category;     // empty: no filter
  std::string DangerLevel;  // empty: no filter
  double CenterLat = 0;
  double CenterLon = 0;
  double RadiusKm = 0;
};

// The catalogue for the page's list: the column names once (the keys of a spot's object,
// sorted as the JSON writer sorts them), then per column the values of every spot in list
// order, or for a keyed column (below) its texts and their positions. The same records as
// a list of objects in a third of the bytes; one array per column instead of one per spot
// spares the page 50,000 short-lived arrays.
struct SpotTable {
  std::vector<Spot> Rows;
};
inline constexpr std::array<std::string_view, 16> kSpotTableColumns = {
    "accessibility", "cadastral_id", "category", "codename", "created_at", "danger_level",
    "history_chronicle", "id", "latitude", "longitude", "notes_markdown", "owner_info",
    "real_name", "status", "sub_status", "updated_at"};
// Columns of a few texts repeated over the catalogue go as {"keys":[each text once, in order
// of first use],"index":[per spot, its text's position in keys]}: a quarter of the table's
// bytes at 50,000 spots.
inline constexpr std::array<bool, 16> kSpotTableKeyed = {true,  false, true,  false, false, true,  false, false,
                                                         false, false, false, false, false, true,  true,  false};

// JSON conversions. from_json takes missing keys as zero values and throws
// nlohmann::json::exception for a value of the wrong type (caught by the bridge decoder).
void to_json(nlohmann::json& j, const Timestamp& t);
void from_json(const nlohmann::json& j, Timestamp& t);
void to_json(nlohmann::json& j, const Spot& s);
void from_json(const nlohmann::json& j, Spot& s);
void to_json(nlohmann::json& j, const SpotTable& t);
void to_json(nlohmann::json& j, const Tour& t);
void from_json(const nlohmann::json& j, Tour& t);
void to_json(nlohmann::json& j, const Media& m);
void from_json(const nlohmann::json& j, Media& m);
void to_json(nlohmann::json& j, const SpotSource& s);
void from_json(const nlohmann::json& j, SpotSource& s);
void to_json(nlohmann::json& j, const SpotWaypoint& w);
void from_json(const nlohmann::json& j, SpotWaypoint& w);
void to_json(nlohmann::json& j, const Tombstone& t);
void from_json(const nlohmann::json& j, Tombstone& t);
void to_json(nlohmann::json& j, const SearchFilters& f);
void from_json(const nlohmann::json& j, SearchFilters& f);

}  // namespace quorvel
