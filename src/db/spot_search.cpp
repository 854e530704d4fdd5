// Spot search. The text goes to spots_fts, which indexes only plain columns, so a search
// works while the sensitive fields are encrypted; the distance needs the coordinates and is
// therefore applied after decoding.
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "db/database.h"
#include "db/spot_rows.h"
#include "db/spots_repo.h"

namespace quorvel::spots {

Result<std::vector<Spot>> SearchSpots(std::string_view query, const SearchFilters& filters) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());

  std::string sql;
  std::vector<db::Param> params;
  params.reserve(4);
  const char* joiner = " WHERE ";
  if (query.empty()) {
    sql = fmt::format("SELECT {} FROM spots s", detail::kSpotColumnsS);
  } else {
    // The text is handed to FTS5 as the user typed it: its words are ANDed, the last one
    // becomes a prefix, and FTS5 operators and column filters take effect.
    sql = fmt::format("SELECT {} FROM spots s JOIN spots_fts f ON f.rowid = s.id WHERE spots_fts MATCH ?",
                      detail::kSpotColumnsS);
    std::string match;
    match.reserve(query.size() + 1);
    match.append(query).push_back('*');
    params.emplace_back(std::move(match));
    joiner = " AND ";
  }
  const std::pair<std::string_view, const std::string*> conditions[] = {
      {"s.status", &filters.Status}, {"s.category", &filters.Category}, {"s.danger_level", &filters.DangerLevel}};
  for (const auto& [column, value] : conditions) {
    if (value->empty()) continue;
    sql.append(joiner).append(column).append(" = ?");
    params.emplace_back(*value);
    joiner = " AND ";
  }
  sql.append(" ORDER BY s.codename ASC");

  auto spots = detail::querySpots(**db, sql, params, detail::kSearchFormat, "failed to search spots");
  if (!spots) return spots;

  // A centre latitude of exactly 0 means "no centre"; the longitude plays no part here.
  if (filters.RadiusKm > 0 && filters.CenterLat != 0) {
    std::erase_if(*spots, [&](const Spot& s) {
      return haversineKm(filters.CenterLat, filters.CenterLon, s.Latitude, s.Longitude) > filters.RadiusKm;
    });
  }
  return spots;
}

double haversineKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  const double dLon = (lon2 - lon1) * kRad;
  const double sLat = std::sin(dLat / 2);
  const double sLon = std::sin(dLon / 2);
  const double a = sLat * sLat + std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * sLon * sLon;
  return 12742.0 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

}  // namespace quorvel::spots
