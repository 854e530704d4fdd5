/*
 * Reads and writes tours and their membership rows with SQL. Each public function first asks
 * db::require for the database and passes its error on unchanged. Both tour readers share one
 * column list and one row decoder, while member spots come through the spot store's query helper.
 * Replacing a membership list and deleting a tour take several statements, so they run in a
 * transaction.
 */
#include "db/tours_repo.h"

#include <fmt/format.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spot_rows.h"
#include "db/spots_repo.h"

namespace quorvel::tours {
namespace {

// readTourRow addresses these columns by position, so the order here and the indexes there must
// change together: title is 1, created_at is 4.
constexpr std::string_view kTourColumns = "id, title, planned_date, description, created_at, updated_at";

// Steps 1-2 of reading a tour: title and created_at must be texts; a NULL updated_at
// reads as created_at, NULL description and planned_date as empty texts.
Status readTourRow(db::Row& row, Tour& t) {
  // Tested before anything is read, so a bad row fails with its column named, for example index 4
  // and "created_at".
  static constexpr std::pair<size_t, std::string_view> kRequired[] = {{1, "title"}, {4, "created_at"}};
  for (const auto& [index, name] : kRequired) {
    if (row.isNull(index))
      return failf("sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported",
                   index, name);
  }
  t.ID = row.int64(0);
  t.Title = row.takeText(1);
  t.CreatedAt = spots::ParseTimestamp(row.takeText(4));
  // Needs CreatedAt parsed already, since a NULL updated_at copies it.
  t.UpdatedAt = row.isNull(5) ? t.CreatedAt : spots::ParseTimestamp(row.takeText(5));
  t.Description = row.takeText(3);
  if (!row.isNull(2)) t.PlannedDate = row.takeText(2);
  return {};
}

}  // namespace

// The first argument is unused; the new ID comes back from the insert. SQLite gives
// CURRENT_TIMESTAMP one value within a statement, so a new tour starts with equal created_at and
// updated_at.
Result<int64_t> CreateTour(int64_t /*ignoredId*/, const std::string& title, const std::string& plannedDate,
                           const std::string& description) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto res = (*db)->run(
      "INSERT INTO tours (title, planned_date, description, created_at, updated_at) "
      "VALUES (?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {title, plannedDate, description});
  if (!res) return wrap("failed to insert tour", res.error());
  return res->lastInsertId;
}

// Reads the tour row first, then its spots. A missing row ends the call before the second read,
// and a failed member read fails the whole call instead of returning a tour without spots.
Result<std::optional<Tour>> GetTourByID(int64_t id) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  static const std::string tourSql = fmt::format("SELECT {} FROM tours WHERE id = ?", kTourColumns);
  auto row = (*db)->queryRow(tourSql, {id});
  if (!row) return wrap("failed to scan tour", row.error());
  if (!*row) return std::optional<Tour>();
  Tour t;
  if (auto r = readTourRow(**row, t); !r) return wrap("failed to scan tour", r.error());

  // The inner join leaves out a membership whose spot row does not exist.
  static const std::string memberSql = fmt::format(
      "SELECT {} FROM spots s JOIN tour_spots ts ON ts.spot_id = s.id WHERE ts.tour_id = ? "
      "ORDER BY ts.visit_order ASC",
      spots::detail::kMemberColumnsS);
  auto decoded =
      spots::detail::querySpots(**db, memberSql, {id}, spots::detail::kMemberFormat, "failed to load tour spots");
  if (!decoded) return std::unexpected(decoded.error());
  t.Spots = std::move(*decoded);
  return std::optional<Tour>(std::move(t));
}

Result<std::vector<Tour>> GetAllTours() {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  // NULL dates sort first, then empty ones, then days byte by byte (= calendar order).
  static const std::string sql =
      fmt::format("SELECT {} FROM tours ORDER BY planned_date ASC, created_at DESC", kTourColumns);
  auto rows = (*db)->query(sql);
  if (!rows) return wrap("failed to query tours", rows.error());
  std::vector<Tour> tours;
  tours.reserve(rows->size());
  for (auto& row : *rows) {
    Tour& t = tours.emplace_back();
    // One undecodable row fails the whole list; the tours decoded so far are dropped.
    if (auto r = readTourRow(row, t); !r) return wrap("failed to scan tour row", r.error());
  }
  return tours;
}

Result<std::map<int64_t, int64_t>> CountTourSpots() {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->query("SELECT tour_id, COUNT(*) FROM tour_spots GROUP BY tour_id");
  if (!rows) return wrap("failed to count tour spots", rows.error());
  std::map<int64_t, int64_t> counts;
  // A tour without members forms no group, so callers must read a missing key as zero.
  for (auto& row : *rows) counts[row.int64(0)] = row.int64(1);
  return counts;
}

Status UpdateTour(int64_t id, const std::string& title, const std::string& plannedDate,
                  const std::string& description) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto res = (*db)->run(
      "UPDATE tours SET title = ?, planned_date = ?, description = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {title, plannedDate, description, id});
  if (!res) return wrap("failed to update tour", res.error());
  return {};
}

// Clears the list and inserts it anew, so an empty spotIds leaves the tour without members.
Status UpdateTourSpots(int64_t tourId, const std::vector<int64_t>& spotIds) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->begin();
  if (!tx) return wrap("failed to begin transaction", tx.error());
  // Any early return destroys tx, which rolls back: the previous list stays intact.
  if (auto r = (*db)->run("DELETE FROM tour_spots WHERE tour_id = ?", {tourId}); !r)
    return wrap("failed to clear existing tour spots", r.error());
  for (size_t i = 0; i < spotIds.size(); ++i) {
    // Positions count from 1: spotIds {7, 3} stores spot 7 at order 1 and spot 3 at order 2.
    const int64_t order = static_cast<int64_t>(i) + 1;
    if (auto r = (*db)->run("INSERT INTO tour_spots (tour_id, spot_id, visit_order) VALUES (?, ?, ?)",
                            {tourId, spotIds[i], order});
        !r)
      return wrap(fmt::format("failed to insert tour spot (spot ID: {}, order: {})", spotIds[i], order), r.error());
  }
  if (auto r = tx->commit(); !r) return wrap("failed to commit transaction", r.error());
  return {};
}

Status DeleteTour(int64_t id) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->begin();
  if (!tx) return wrap("failed to begin transaction", tx.error());
  auto res = (*db)->run("DELETE FROM tours WHERE id = ?", {id});
  if (!res) return wrap("failed to delete tour", res.error());
  // Zero changes means the ID was unknown. Ending here keeps a tombstone from being written for a
  // tour that was not there.
  if (res->changes == 0) {
    tx->rollback();
    return failf("no tour found with ID {} to delete", id);
  }
  // Shares the delete's transaction, so neither is stored without the other.
  if (auto t = (*db)->run("INSERT INTO tombstones (record_type, record_id) VALUES ('tour', ?)", {id}); !t)
    return wrap("failed to insert tombstone", t.error());
  return tx->commit();
}

// An existing row is overwritten without comparing timestamps, so a caller that wants the newer
// side to win must decide that beforehand. The conflict branch omits created_at, so an existing
// tour keeps its own creation time. tour.Spots is not written here.
Status SyncUpsertTour(const Tour& tour) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  const std::string created = spots::syncTimestampText(tour.CreatedAt);
  const std::string updated = spots::syncTimestampText(tour.UpdatedAt);
  auto res = (*db)->run(
      "INSERT INTO tours (id, title, planned_date, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, planned_date = excluded.planned_date, "
      "description = excluded.description, updated_at = excluded.updated_at",
      {tour.ID, tour.Title, tour.PlannedDate, tour.Description, created, updated});
  if (!res) return wrap("failed to upsert synced tour", res.error());
  return {};
}

}  // namespace quorvel::tours
