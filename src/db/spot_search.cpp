// Spot search. The text goes to spots_fts, which indexes only plain columns, so a search
// works while the sensitive fields are encrypted; the distance needs the coordinates and is
// therefore applied after decoding.
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spot_rows.h"
#include "db/spots_repo.h"

namespace quorvel::spots {

namespace {

// A centre latitude of exactly 0 means "no centre"; the longitude plays no part here.
bool radiusApplies(const SearchFilters& f) { return f.RadiusKm > 0 && f.CenterLat != 0; }

bool outside(const SearchFilters& f, double lat, double lon) {
  return haversineKm(f.CenterLat, f.CenterLon, lat, lon) > f.RadiusKm;
}

// The text is handed to FTS5 as the user typed it: its words are ANDed, the last one
// becomes a prefix, and FTS5 operators and column filters take effect.
std::string matchText(std::string_view query) {
  std::string match;
  match.reserve(query.size() + 1);
  match.append(query).push_back('*');
  return match;
}

struct SearchQuery {
  std::string sql;
  std::vector<db::Param> params;
};

// The search's statement over the given columns of spots s, in the given order.
SearchQuery buildSearch(std::string_view query, const SearchFilters& filters, std::string_view columns,
                        std::string_view order) {
  SearchQuery q;
  q.params.reserve(4);
  const char* joiner = " WHERE ";
  if (query.empty()) {
    q.sql = fmt::format("SELECT {} FROM spots s", columns);
  } else {
    q.sql = fmt::format("SELECT {} FROM spots s JOIN spots_fts f ON f.rowid = s.id WHERE spots_fts MATCH ?", columns);
    q.params.emplace_back(matchText(query));
    joiner = " AND ";
  }
  const std::pair<std::string_view, const std::string*> conditions[] = {
      {"s.status", &filters.Status}, {"s.category", &filters.Category}, {"s.danger_level", &filters.DangerLevel}};
  for (const auto& [column, value] : conditions) {
    if (value->empty()) continue;
    q.sql.append(joiner).append(column).append(" = ?");
    q.params.emplace_back(*value);
    joiner = " AND ";
  }
  q.sql.append(" ORDER BY ").append(order);
  return q;
}

}  // namespace

Result<std::vector<Spot>> SearchSpots(std::string_view query, const SearchFilters& filters) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto q = buildSearch(query, filters, detail::kSpotColumnsS, "s.codename ASC");
  auto spots = detail::querySpots(**db, q.sql, q.params, detail::kSearchFormat, "failed to search spots");
  if (!spots) return spots;
  if (radiusApplies(filters)) std::erase_if(*spots, [&](const Spot& s) { return outside(filters, s.Latitude, s.Longitude); });
  return spots;
}

Result<std::vector<int64_t>> SearchSpotIDs(std::string_view query, const SearchFilters& filters) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  const bool radius = radiusApplies(filters);
  std::vector<int64_t> ids;
  // Text alone: the text index holds the IDs of the matching spots, so no spot row is read.
  // The page orders the hits itself; the codename order cost a pass over that index as well
  // (50,000 hits over the bridge: 17 ms against 13).
  if (!query.empty() && !radius && filters.Status.empty() && filters.Category.empty() &&
      filters.DangerLevel.empty()) {
    auto st = (*db)->each("SELECT rowid FROM spots_fts WHERE spots_fts MATCH ? ORDER BY rowid", {matchText(query)},
                          [&](const db::RowCursor& row) {
                            ids.push_back(row.int64(0));
                            return true;
                          });
    if (!st) return wrap("failed to search spots", st.error());
    return ids;
  }
  auto q = buildSearch(query, filters, radius ? "s.id, s.latitude, s.longitude" : "s.id", "s.id ASC");
  const auto keys = crypto::snapshot();
  crypto::CipherBatch batch(*keys);
  std::optional<Error> rowError;
  auto status = (*db)->each(q.sql, q.params, [&](const db::RowCursor& row) {
    const int64_t id = row.int64(0);
    if (radius) {
      // the coordinates only, decoded as the full search decodes them
      auto lat = crypto::decryptCoordinateRawWith(row.value(1), *keys);
      if (!lat) {
        rowError = wrap(fmt::format("{} for spot ID {}", detail::kSearchFormat.latitude, id), lat.error()).error();
        return false;
      }
      auto lon = crypto::decryptCoordinateRawWith(row.value(2), *keys);
      if (!lon) {
        rowError = wrap(fmt::format("{} for spot ID {}", detail::kSearchFormat.longitude, id), lon.error()).error();
        return false;
      }
      if (outside(filters, *lat, *lon)) return true;
    }
    ids.push_back(id);
    return true;
  });
  if (!status) return wrap("failed to search spots", status.error());
  if (rowError) return std::unexpected(std::move(*rowError));
  return ids;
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
