#include "db/spots_repo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spot_rows.h"
#include "logger/logger.h"

namespace quorvel::spots {
namespace {

using detail::kSpotColumns;

// The stored forms of the sensitive fields, made with one key snapshot.
struct EncodedFields {
  std::string realName, notes, history, owner, cadastral;
  db::Param latitude{nullptr}, longitude{nullptr};
};

// Encodes in the fixed order real_name, notes, history, owner, cadastral, latitude,
// longitude; the first failure stops it.
Result<EncodedFields> encryptSpotFields(const Spot& s, const crypto::KeyState& keys) {
  EncodedFields e;
  const std::pair<const std::string*, std::string*> texts[] = {{&s.RealName, &e.realName},
                                                               {&s.NotesMarkdown, &e.notes},
                                                               {&s.HistoryChronicle, &e.history},
                                                               {&s.OwnerInfo, &e.owner},
                                                               {&s.CadastralID, &e.cadastral}};
  for (const auto& [in, out] : texts) {
    auto v = crypto::encryptValueWith(*in, keys);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto lat = crypto::coordinateParam(s.Latitude, keys);
  if (!lat) return std::unexpected(lat.error());
  e.latitude = std::move(*lat);
  auto lon = crypto::coordinateParam(s.Longitude, keys);
  if (!lon) return std::unexpected(lon.error());
  e.longitude = std::move(*lon);
  return e;
}

std::string_view subStatusOf(const Spot& s) {
  return s.SubStatus.empty() ? enums::kDefaultSubStatus : std::string_view(s.SubStatus);
}

// One statement text for the single and the bulk insert, so both share the prepared
// statement the connection keeps.
constexpr std::string_view kInsertSpot =
    "INSERT INTO spots (codename, real_name, latitude, longitude, category, status, danger_level, accessibility, "
    "notes_markdown, history_chronicle, sub_status, owner_info, cadastral_id, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";

constexpr size_t kInsertColumns = 13;
constexpr size_t kBulkChunkBits = 9;  // 512 rows, 6,656 parameters: well below SQLite's limit

// The insert for 2^bits spots. Chunks are powers of two, so a bulk of any size needs at
// most ten statement texts and the connection's statement cache stays small.
const std::string& insertStatement(size_t bits) {
  static const std::array<std::string, kBulkChunkBits + 1> texts = [] {
    std::array<std::string, kBulkChunkBits + 1> out;
    constexpr std::string_view row = ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
    for (size_t b = 0; b <= kBulkChunkBits; ++b) {
      out[b] = kInsertSpot;
      for (size_t i = 1; i < (size_t{1} << b); ++i) out[b] += row;
    }
    return out;
  }();
  return texts[bits];
}

// True when the table's CHECK constraints would take the spot's enumerations.
bool passesChecks(const Spot& s) {
  return enums::oneOf(s.Category, enums::kCategory) && enums::oneOf(s.Status, enums::kStatus) &&
         enums::oneOf(s.DangerLevel, enums::kDangerLevel) && enums::oneOf(s.Accessibility, enums::kAccessibility) &&
         enums::oneOf(subStatusOf(s), enums::kSubStatus);
}

// The table tests each enumeration with an IN list, which costs SQLite a temporary index
// per row: about a third of a large import. Chunks whose enumerations passed the same test
// here go in with the constraints skipped. The transaction holds the connection, and
// changing the setting makes SQLite compile every statement anew, so no statement compiled
// without the checks is used once they are back.
class SkippedChecks {
 public:
  explicit SkippedChecks(db::Database& db) : db_(db) {}
  SkippedChecks(const SkippedChecks&) = delete;
  SkippedChecks& operator=(const SkippedChecks&) = delete;
  ~SkippedChecks() {
    if (auto st = set(false); !st)
      log::error("[DB] could not restore CHECK constraints", {{"err", st.error().message}});
  }

  Status set(bool skip) {
    if (skip == skipping_) return {};
    auto st = db_.exec(skip ? "PRAGMA ignore_check_constraints = ON" : "PRAGMA ignore_check_constraints = OFF");
    if (st) skipping_ = skip;
    return st;
  }

 private:
  db::Database& db_;
  bool skipping_ = false;
};

// Encodes and inserts one spot; the new ID.
Result<int64_t> insertSpot(db::Database& db, const Spot& spot, const crypto::KeyState& keys) {
  auto enc = encryptSpotFields(spot, keys);
  if (!enc) return wrap("failed to encrypt spot fields", enc.error());
  auto res = db.run(kInsertSpot, {spot.Codename, enc->realName, enc->latitude, enc->longitude, spot.Category,
                                  spot.Status, spot.DangerLevel, spot.Accessibility, enc->notes, enc->history,
                                  subStatusOf(spot), enc->owner, enc->cadastral});
  if (!res) return wrap("failed to insert spot", res.error());
  return res->lastInsertId;
}

}  // namespace

Result<int64_t> CreateSpot(const Spot& spot) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  return insertSpot(**db, spot, *crypto::snapshot());
}

Result<std::vector<int64_t>> CreateSpots(std::span<const Spot> spots, size_t* failedAt) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  std::vector<int64_t> ids;
  if (spots.empty()) return ids;
  ids.reserve(spots.size());
  auto tx = (*db)->begin();
  if (!tx) return wrap("failed to begin transaction", tx.error());
  const auto keys = crypto::snapshot();
  crypto::CipherBatch batch(*keys);
  // Every statement that fires the search-index trigger makes the index write out a
  // segment of its own, so rows go in as multi-row statements: one index flush per chunk
  // instead of one per spot (about ten times faster for a large import).
  std::vector<db::Param> params;
  params.reserve((size_t{1} << kBulkChunkBits) * kInsertColumns);
  SkippedChecks checks(**db);
  for (size_t start = 0, n = 0; start < spots.size(); start += n) {
    const size_t bits = std::min<size_t>(kBulkChunkBits, std::bit_width(spots.size() - start) - 1);
    n = size_t{1} << bits;
    // A chunk with a spot the table refuses runs with the checks, so SQLite names the fault.
    const auto chunk = spots.subspan(start, n);
    (void)checks.set(std::all_of(chunk.begin(), chunk.end(), passesChecks));
    params.clear();
    std::vector<EncodedFields> encoded;
    encoded.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const Spot& spot = spots[start + i];
      auto enc = encryptSpotFields(spot, *keys);
      if (!enc) {
        if (failedAt) *failedAt = start + i;
        return wrap("failed to encrypt spot fields", enc.error());
      }
      encoded.push_back(std::move(*enc));
      const EncodedFields& e = encoded.back();
      params.insert(params.end(), {spot.Codename, e.realName, e.latitude, e.longitude, spot.Category, spot.Status,
                                   spot.DangerLevel, spot.Accessibility, e.notes, e.history, subStatusOf(spot),
                                   e.owner, e.cadastral});
    }
    auto res = (*db)->run(insertStatement(bits), params);
    if (!res || res->changes != static_cast<int64_t>(n)) {
      // The failed statement left no row behind; one row at a time names the spot.
      if (auto st = checks.set(false); !st) return wrap("failed to insert spot", st.error());
      for (size_t i = 0; i < n; ++i) {
        if (auto id = insertSpot(**db, spots[start + i], *keys); !id) {
          if (failedAt) *failedAt = start + i;
          return std::unexpected(id.error());  // dropping the transaction rolls back the rows so far
        }
      }
      if (failedAt) *failedAt = start;
      return fail(res ? "failed to insert spot: short insert" : "failed to insert spot: " + res.error().message);
    }
    // The table counts its IDs up (AUTOINCREMENT) and nothing else writes while the
    // transaction is open, so one statement's rows carry consecutive IDs.
    for (size_t i = 0; i < n; ++i) ids.push_back(res->lastInsertId - static_cast<int64_t>(n - 1 - i));
  }
  if (auto st = tx->commit(); !st) {
    if (failedAt) *failedAt = spots.size();
    return std::unexpected(st.error());
  }
  return ids;
}

Result<std::optional<Spot>> GetSpotByID(int64_t id) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  static const std::string sql = fmt::format("SELECT {} FROM spots WHERE id = ?", kSpotColumns);
  auto found = detail::querySpots(**db, sql, {id}, detail::kByIdFormat, detail::kByIdFormat.scan, 1);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<Spot>();
  return std::optional<Spot>(std::move(found->front()));
}

namespace {

const std::string& listSql() {
  static const std::string sql = fmt::format("SELECT {} FROM spots ORDER BY codename ASC", kSpotColumns);
  return sql;
}

// The catalogue rarely changes size between two lists: the last size, with some room,
// spares the list its regrowth.
std::atomic<size_t> lastCount{0};

size_t expectedCount() {
  const size_t hint = lastCount.load(std::memory_order_relaxed);
  return hint + hint / 64 + 16;
}

// The list's rows read ahead (ReadListAhead), with what the file held when they were read.
struct ListAhead {
  db::ContentStamp stamp;
  detail::ScannedSpots rows;
};
std::mutex gAheadMu;
std::optional<ListAhead> gAhead;

std::optional<ListAhead> takeListAhead() {
  std::lock_guard lock(gAheadMu);
  std::optional<ListAhead> taken = std::move(gAhead);
  gAhead.reset();
  return taken;
}

}  // namespace

Result<std::optional<bool>> ReadListAhead(std::stop_token stop) {
  DropListAhead();
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto before = (*db)->contentStamp();
  if (!before) return std::unexpected(before.error());
  // The first list after the start has no size to go by; growing it costs more than a count.
  size_t expected = expectedCount();
  if (auto n = (*db)->queryRow("SELECT count(*) FROM spots"); n && *n)
    expected = std::max(expected, static_cast<size_t>((*n)->int64(0)) + 16);
  auto rows = detail::scanSpots(**db, listSql(), {}, detail::kListFormat, "failed to query spots", SIZE_MAX, expected,
                                stop);
  if (!rows) return std::unexpected(rows.error());
  // A write between the stamp and the statement would have gone unseen.
  auto after = (*db)->contentStamp();
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return std::optional<bool>();
  std::optional<bool> sealed;
  if (!rows->scanError) sealed = detail::everyValueSealed(*rows, detail::kListFormat);
  std::lock_guard lock(gAheadMu);
  gAhead = ListAhead{*after, std::move(*rows)};
  return sealed;
}

void DropListAhead() { takeListAhead(); }

Result<std::vector<Spot>> GetAllSpots() {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  const auto keys = crypto::snapshot();
  std::optional<detail::ScannedSpots> rows;
  if (auto ahead = takeListAhead()) {
    if (auto now = (*db)->contentStamp(); now && *now == ahead->stamp) rows = std::move(ahead->rows);
  }
  if (!rows) {
    auto scanned =
        detail::scanSpots(**db, listSql(), {}, detail::kListFormat, "failed to query spots", SIZE_MAX, expectedCount());
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    rows = std::move(*scanned);
  }
  auto spots = detail::openScanned(std::move(*rows), detail::kListFormat, *keys);
  if (spots) {
    lastCount.store(spots->size(), std::memory_order_relaxed);
    // After the catalogue shrank, do not hand out the old size's room.
    if (spots->capacity() > 2 * spots->size() + 64) spots->shrink_to_fit();
  }
  return spots;
}

Status UpdateSpot(const Spot& spot) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto enc = encryptSpotFields(spot, *crypto::snapshot());
  if (!enc) return wrap("failed to encrypt spot fields", enc.error());
  auto res = (*db)->run(
      "UPDATE spots SET codename = ?, real_name = ?, latitude = ?, longitude = ?, category = ?, status = ?, "
      "danger_level = ?, accessibility = ?, notes_markdown = ?, history_chronicle = ?, sub_status = ?, "
      "owner_info = ?, cadastral_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {spot.Codename, enc->realName, enc->latitude, enc->longitude, spot.Category, spot.Status, spot.DangerLevel,
       spot.Accessibility, enc->notes, enc->history, subStatusOf(spot), enc->owner, enc->cadastral, spot.ID});
  if (!res) return wrap("failed to update spot", res.error());
  return {};
}

Status DeleteSpot(int64_t id) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->begin();
  if (!tx) return wrap("failed to begin transaction", tx.error());
  auto res = (*db)->run("DELETE FROM spots WHERE id = ?", {id});
  if (!res) return wrap("failed to delete spot", res.error());
  if (res->changes == 0) {
    tx->rollback();
    return failf("no spot found with ID {} to delete", id);
  }
  if (auto t = (*db)->run("INSERT INTO tombstones (record_type, record_id) VALUES ('spot', ?)", {id}); !t)
    return wrap("failed to insert tombstone", t.error());
  return tx->commit();
}

Status SyncUpsertSpot(const Spot& spot) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto enc = encryptSpotFields(spot, *crypto::snapshot());
  if (!enc) return wrap("failed to encrypt spot fields", enc.error());
  const std::string created = syncTimestampText(spot.CreatedAt);
  const std::string updated = syncTimestampText(spot.UpdatedAt);
  auto res = (*db)->run(
      "INSERT INTO spots (id, codename, real_name, latitude, longitude, category, status, danger_level, "
      "accessibility, notes_markdown, history_chronicle, sub_status, owner_info, cadastral_id, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET codename = excluded.codename, real_name = excluded.real_name, "
      "latitude = excluded.latitude, longitude = excluded.longitude, category = excluded.category, "
      "status = excluded.status, danger_level = excluded.danger_level, accessibility = excluded.accessibility, "
      "notes_markdown = excluded.notes_markdown, history_chronicle = excluded.history_chronicle, "
      "sub_status = excluded.sub_status, owner_info = excluded.owner_info, cadastral_id = excluded.cadastral_id, "
      "updated_at = excluded.updated_at",
      {spot.ID, spot.Codename, enc->realName, enc->latitude, enc->longitude, spot.Category, spot.Status,
       spot.DangerLevel, spot.Accessibility, enc->notes, enc->history, subStatusOf(spot), enc->owner, enc->cadastral,
       created, updated});
  if (!res) return wrap("failed to upsert synced spot", res.error());
  return {};
}

std::string syncTimestampText(const Timestamp& t) {
  // Written in the time's own zone, a peer's "+02:00" (or the local clock) would read back
  // shifted by the offset, and the sync's "newer wins" would compare shifted times.
  Timestamp utc = t.isZero() ? Timestamp::nowUTC() : t;
  utc.offset = 0;
  return utc.sqlText();
}

Timestamp ParseTimestamp(std::string_view text) {
  if (text.empty()) return Timestamp{};
  if (auto t = timestamp::parseStoreText(text)) return *t;
  log::warn("[DB] failed to parse timestamp", {{"value", text}});
  return Timestamp{};
}

}  // namespace quorvel::spots
