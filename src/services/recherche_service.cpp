/*
 * Stores and loads the sources and waypoints attached to a spot, encrypting free text and
 * coordinates on the way in and decrypting them on the way out. Each database method first obtains
 * the database, and the writers seal their values through encryptSource or encryptWaypoint before
 * running one parameterised statement. Readers run the select, take one key snapshot and build the
 * list row by row. Failures return as error results with a prefix naming the step, and no record
 * is cached between calls.
 */
#include "services/recherche_service.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/crypto.h"
#include "db/database.h"

namespace quorvel {
namespace {

// GetSourcesForSpot reads these columns by number (source_type is 2, url is 6), so reordering the
// list here means changing the indices there. There is no ORDER BY, so callers must not rely on
// the order of the rows.
constexpr std::string_view kSelectSources =
    "\n\tSELECT id, spot_id, source_type, source_title, source_date, findings_summary, url\n\tFROM spot_sources\n\tWHERE "
    "spot_id = ?";
// The id is not supplied; CreateSource hands back the one reported as lastInsertId.
constexpr std::string_view kInsertSource =
    "\n\tINSERT INTO spot_sources (spot_id, source_type, source_title, source_date, findings_summary, url)\n\tVALUES "
    "(?, ?, ?, ?, ?, ?)";
// The owning spot is deliberately not among the columns: an update never moves a source.
constexpr std::string_view kUpdateSource =
    "\n\tUPDATE spot_sources\n\tSET source_type = ?, source_title = ?, source_date = ?, findings_summary = ?, url = "
    "?\n\tWHERE id = ?";
constexpr std::string_view kDeleteSource = "DELETE FROM spot_sources WHERE id = ?";

// Also read by position: latitude is column 3, longitude 4 and description 5.
constexpr std::string_view kSelectWaypoints =
    "\n\tSELECT id, spot_id, wp_type, latitude, longitude, description\n\tFROM spot_waypoints\n\tWHERE spot_id = ?";
constexpr std::string_view kInsertWaypoint =
    "\n\tINSERT INTO spot_waypoints (spot_id, wp_type, latitude, longitude, description)\n\tVALUES (?, ?, ?, ?, ?)";
// As with sources, spot_id stays out of the SET list, so a different SpotID in the passed record
// has no effect.
constexpr std::string_view kUpdateWaypoint =
    "\n\tUPDATE spot_waypoints\n\tSET wp_type = ?, latitude = ?, longitude = ?, description = ?\n\tWHERE id = ?";
constexpr std::string_view kDeleteWaypoint = "DELETE FROM spot_waypoints WHERE id = ?";

// A plain text column read into a non-nullable field: NULL is a scan error, as it is for
// every reader of these tables (the service itself never writes NULL there).
Result<std::string> plainText(db::Row& row, size_t index, std::string_view column) {
  // For index 2 and column source_type the message reads: sql: Scan error on column index 2, name
  // "source_type": converting NULL to string is unsupported.
  if (row.isNull(index))
    return failf("sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", index,
                 column);
  return row.takeText(index);
}

// Holds only the sealed fields; type and date are bound straight from the SpotSource and stay
// readable in the table.
struct EncryptedSourceFields {
  std::string title;
  std::string findings;
  std::string url;
};

// Everything is encrypted before any statement runs, so a failure leaves the table as it was.
Result<EncryptedSourceFields> encryptSource(const SpotSource& s) {
  // One snapshot serves all three fields, so a lock switched on or off midway cannot leave a row
  // half converted. A write that took its snapshot before DisableLock switched encryption off may
  // still store sealed values; decryptStragglers in SecurityService turns those back before the
  // key is cleared.
  auto state = crypto::snapshot();
  EncryptedSourceFields out;
  auto title = crypto::encryptValueWith(s.SourceTitle, *state);
  if (!title) return wrap("failed to encrypt title", title.error());
  auto findings = crypto::encryptValueWith(s.FindingsSummary, *state);
  if (!findings) return wrap("failed to encrypt findings", findings.error());
  auto url = crypto::encryptValueWith(s.URL, *state);
  if (!url) return wrap("failed to encrypt url", url.error());
  out.title = std::move(*title);
  out.findings = std::move(*findings);
  out.url = std::move(*url);
  return out;
}

// Coordinates are kept as db::Param, so whatever coordinateParam yields is bound unchanged,
// without this code needing to know its type.
struct EncryptedWaypointFields {
  std::string description;
  db::Param latitude = nullptr;
  db::Param longitude = nullptr;
};

Result<EncryptedWaypointFields> encryptWaypoint(const SpotWaypoint& wp) {
  auto state = crypto::snapshot();
  auto desc = crypto::encryptValueWith(wp.Description, *state);
  if (!desc) return wrap("failed to encrypt waypoint description", desc.error());
  auto lat = crypto::coordinateParam(wp.Latitude, *state);
  if (!lat) return wrap("failed to encrypt waypoint latitude", lat.error());
  auto lon = crypto::coordinateParam(wp.Longitude, *state);
  if (!lon) return wrap("failed to encrypt waypoint longitude", lon.error());
  // Filled by position: latitude and longitude share a type, so swapping them would compile and
  // silently exchange the coordinates.
  return EncryptedWaypointFields{std::move(*desc), std::move(*lat), std::move(*lon)};
}

}  // namespace

// mu_ covers only the context pointer; the database methods below do not take it.
void RechercheService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

// All or nothing: one row with a NULL type or date, or a value that fails to decrypt, fails the
// whole call, and the rows already built are dropped.
Result<std::vector<SpotSource>> RechercheService::GetSourcesForSpot(int64_t spotId) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto rows = (*database)->query(kSelectSources, {spotId});
  if (!rows) return wrap("failed to query spot sources", rows.error());

  // One key for the whole list: a lock switching mid-read cannot mix old and new keys.
  auto state = crypto::snapshot();
  std::vector<SpotSource> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    SpotSource s;
    s.ID = row.int64(0);
    s.SpotID = row.int64(1);
    auto type = plainText(row, 2, "source_type");
    if (!type) return wrap("failed to scan spot source", type.error());
    auto date = plainText(row, 4, "source_date");
    if (!date) return wrap("failed to scan spot source", date.error());
    s.SourceType = std::move(*type);
    s.SourceDate = std::move(*date);

    // These columns bypass plainText, so a NULL is handed to decryptNullStringWith rather than
    // refused by the check above.
    auto title = crypto::decryptNullStringWith(row.value(3), *state);
    if (!title) return wrap("failed to decrypt source title", title.error());
    auto findings = crypto::decryptNullStringWith(row.value(5), *state);
    if (!findings) return wrap("failed to decrypt findings summary", findings.error());
    auto url = crypto::decryptNullStringWith(row.value(6), *state);
    if (!url) return wrap("failed to decrypt source url", url.error());
    s.SourceTitle = std::move(*title);
    s.FindingsSummary = std::move(*findings);
    s.URL = std::move(*url);
    out.push_back(std::move(s));
  }
  return out;
}

// Any ID already set in the source is ignored.
Result<int64_t> RechercheService::CreateSource(const SpotSource& source) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto enc = encryptSource(source);
  if (!enc) return std::unexpected(enc.error());
  auto res = (*database)->run(kInsertSource, {source.SpotID, source.SourceType, enc->title, source.SourceDate,
                                              enc->findings, enc->url});
  if (!res) return wrap("failed to insert spot source", res.error());
  return res->lastInsertId;
}

// Rewrites every column except id and spot_id, so the caller must pass the complete record: a
// field left empty replaces the stored value.
Status RechercheService::UpdateSource(const SpotSource& source) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto enc = encryptSource(source);
  if (!enc) return std::unexpected(enc.error());
  // Values bind in placeholder order, with the ID sixth and last for the WHERE clause.
  auto res = (*database)->run(kUpdateSource, {source.SourceType, enc->title, source.SourceDate, enc->findings,
                                              enc->url, source.ID});
  if (!res) return wrap("failed to update spot source", res.error());
  return {};
}

Status RechercheService::DeleteSource(int64_t id) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  // The number of affected rows is not looked at, so success means the statement ran, not that a
  // row with this id existed.
  auto res = (*database)->run(kDeleteSource, {id});
  if (!res) return wrap("failed to delete spot source", res.error());
  return {};
}

Result<std::vector<SpotWaypoint>> RechercheService::GetWaypointsForSpot(int64_t spotId) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto rows = (*database)->query(kSelectWaypoints, {spotId});
  if (!rows) return wrap("failed to query spot waypoints", rows.error());

  // Shared by every row, for the same reason as in GetSourcesForSpot.
  auto state = crypto::snapshot();
  std::vector<SpotWaypoint> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    SpotWaypoint w;
    w.ID = row.int64(0);
    w.SpotID = row.int64(1);
    auto type = plainText(row, 2, "wp_type");
    if (!type) return wrap("failed to scan spot waypoint", type.error());
    w.WPType = std::move(*type);

    // Decryption starts with column 5, so when several values of a row are unreadable, the
    // description's error is the one reported.
    auto desc = crypto::decryptNullStringWith(row.value(5), *state);
    if (!desc) return wrap("failed to decrypt waypoint description", desc.error());
    auto lat = crypto::decryptCoordinateRawWith(row.value(3), *state);
    if (!lat) return wrap("failed to decrypt waypoint latitude", lat.error());
    auto lon = crypto::decryptCoordinateRawWith(row.value(4), *state);
    if (!lon) return wrap("failed to decrypt waypoint longitude", lon.error());
    w.Description = std::move(*desc);
    w.Latitude = *lat;
    w.Longitude = *lon;
    out.push_back(std::move(w));
  }
  return out;
}

Result<int64_t> RechercheService::CreateWaypoint(const SpotWaypoint& wp) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto enc = encryptWaypoint(wp);
  if (!enc) return std::unexpected(enc.error());
  // The coordinate params can be moved out because enc is not used for them again.
  auto res = (*database)->run(kInsertWaypoint, {wp.SpotID, wp.WPType, std::move(enc->latitude),
                                                std::move(enc->longitude), enc->description});
  if (!res) return wrap("failed to insert spot waypoint", res.error());
  return res->lastInsertId;
}

Status RechercheService::UpdateWaypoint(const SpotWaypoint& wp) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto enc = encryptWaypoint(wp);
  if (!enc) return std::unexpected(enc.error());
  // The order differs from the insert: no SpotID in front, and the ID comes fifth to match the
  // WHERE clause.
  auto res = (*database)->run(kUpdateWaypoint, {wp.WPType, std::move(enc->latitude), std::move(enc->longitude),
                                                enc->description, wp.ID});
  if (!res) return wrap("failed to update spot waypoint", res.error());
  return {};
}

Status RechercheService::DeleteWaypoint(int64_t id) {
  auto database = db::require();
  if (!database) return std::unexpected(database.error());
  auto res = (*database)->run(kDeleteWaypoint, {id});
  if (!res) return wrap("failed to delete spot waypoint", res.error());
  return {};
}

}  // namespace quorvel
