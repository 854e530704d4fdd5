#include "db/spot_rows.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "db/spots_repo.h"
#include "util/threads.h"

namespace quorvel::spots::detail {
namespace {

// A required text column that is NULL fails the row like a scan into a plain string would.
Status requireText(const db::RowCursor& row, size_t index, std::string_view name) {
  if (!row.isNull(index)) return {};
  return failf("sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", index,
               name);
}

// A date column arrives as the database layer's point in time when its text reads as one,
// else as the text itself; ParseTimestamp then has the last word.
Timestamp timeOf(const db::RowCursor& row, size_t index) {
  std::string_view text = row.text(index);
  if (row.isDateColumn(index)) {
    if (auto t = timestamp::parseColumnText(text)) return *t;
  }
  return ParseTimestamp(text);
}

std::unexpected<Error> decodeError(const RowFormat& format, std::string_view context, int64_t id, const Error& cause) {
  if (!format.namesId) return wrap(context, cause);
  return wrap(fmt::format("{} for spot ID {}", context, id), cause);
}

// Copies the row's columns into out, sealed values still sealed; needs no key and is all
// that must happen while the statement holds the store.
Status scanSpotRow(const db::RowCursor& row, const RowFormat& format, Spot& out, StoredCoords& coords) {
  // Column positions of the two layouts; the first eleven are shared.
  const size_t columns = format.full ? 16 : 13;
  const size_t createdCol = format.full ? 14 : 11;
  const size_t updatedCol = format.full ? 15 : 12;
  if (row.size() != columns)
    return wrap(format.scan,
                Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", row.size(), columns)));
  static constexpr std::pair<size_t, std::string_view> kRequired[] = {
      {1, "codename"}, {5, "category"}, {6, "status"}, {7, "danger_level"}, {8, "accessibility"}};
  for (const auto& [index, name] : kRequired) {
    if (auto r = requireText(row, index, name); !r) return wrap(format.scan, r.error());
  }
  if (auto r = requireText(row, createdCol, "created_at"); !r) return wrap(format.scan, r.error());
  if (auto r = requireText(row, updatedCol, "updated_at"); !r) return wrap(format.scan, r.error());

  out.ID = row.int64(0);
  out.Codename = row.text(1);
  out.Category = row.text(5);
  out.Status = row.text(6);
  out.DangerLevel = row.text(7);
  out.Accessibility = row.text(8);
  // NULL reads as the empty text.
  out.RealName = row.text(2);
  out.NotesMarkdown = row.text(9);
  out.HistoryChronicle = row.text(10);
  if (format.full) {
    out.SubStatus = row.text(11);
    if (out.SubStatus.empty()) out.SubStatus = enums::kDefaultSubStatus;
    out.OwnerInfo = row.text(12);
    out.CadastralID = row.text(13);
  }
  coords.latitude = row.value(3);
  coords.longitude = row.value(4);
  out.CreatedAt = timeOf(row, createdCol);
  out.UpdatedAt = timeOf(row, updatedCol);
  return {};
}

// Opens the sealed values scanSpotRow left in out, in the order a reader reports them.
Status openSpot(const RowFormat& format, const crypto::KeyState& keys, Spot& out, const StoredCoords& coords) {
  auto open = [&](std::string& field, std::string_view context) -> Status {
    if (!crypto::isSealed(field)) return {};
    auto plain = crypto::decryptValueWith(field, keys);
    if (!plain) return decodeError(format, context, out.ID, plain.error());
    // Into the sealed text's own buffer, which is longer: a helper thread then frees only
    // what it allocated itself, instead of contending for the reading thread's heap.
    field.assign(*plain);
    return {};
  };
  if (auto r = open(out.RealName, format.realName); !r) return r;
  if (auto r = open(out.NotesMarkdown, format.notes); !r) return r;
  if (auto r = open(out.HistoryChronicle, format.history); !r) return r;
  if (format.full) {
    if (auto r = open(out.OwnerInfo, format.owner); !r) return r;
    if (auto r = open(out.CadastralID, format.cadastral); !r) return r;
  }
  auto lat = crypto::decryptCoordinateRawWith(coords.latitude, keys);
  if (!lat) return decodeError(format, format.latitude, out.ID, lat.error());
  out.Latitude = *lat;
  auto lon = crypto::decryptCoordinateRawWith(coords.longitude, keys);
  if (!lon) return decodeError(format, format.longitude, out.ID, lon.error());
  out.Longitude = *lon;
  return {};
}

bool sealedValue(const db::Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return crypto::isSealed(*text);
  // The look in SQL reads a blob as its text.
  if (const auto* blob = std::get_if<db::Blob>(&v)) return crypto::isSealed(blob->bytes);
  return false;
}

}  // namespace

bool everyValueSealed(const ScannedSpots& scanned, const RowFormat& format) {
  for (size_t i = 0; i < scanned.spots.size(); ++i) {
    const Spot& s = scanned.spots[i];
    if (!crypto::isSealed(s.RealName) || !crypto::isSealed(s.NotesMarkdown) || !crypto::isSealed(s.HistoryChronicle))
      return false;
    if (format.full && (!crypto::isSealed(s.OwnerInfo) || !crypto::isSealed(s.CadastralID))) return false;
    if (!sealedValue(scanned.coords[i].latitude) || !sealedValue(scanned.coords[i].longitude)) return false;
  }
  return true;
}

namespace {

// Past this many rows a list's sealed values are opened on several cores: opening them is
// most of a long list's cost, and each value stands alone.
constexpr size_t kRowsPerThread = 2048;
constexpr size_t kMaxOpeners = 4;

// Opens rows [0, count); the first row that fails, in row order, gives the error.
Status openSpots(const RowFormat& format, const crypto::KeyState& keys, std::vector<Spot>& spots,
                 const std::vector<StoredCoords>& coords, size_t count) {
  auto openRange = [&](size_t begin, size_t end) -> Status {
    crypto::CipherBatch batch(keys);
    for (size_t i = begin; i < end; ++i) {
      if (auto r = openSpot(format, keys, spots[i], coords[i]); !r) return r;
    }
    return {};
  };
  const size_t parts = std::clamp<size_t>(count / kRowsPerThread, 1, std::min(threads::cores(), kMaxOpeners));
  if (parts == 1) return openRange(0, count);
  const size_t step = (count + parts - 1) / parts;
  std::vector<std::future<Status>> helpers;
  for (size_t p = 1; p < parts; ++p) helpers.push_back(threads::beside(openRange, p * step, std::min(count, (p + 1) * step)));
  Status first = openRange(0, std::min(count, step));
  for (auto& h : helpers) {
    Status st = h.get();
    if (first && !st) first = std::move(st);
  }
  return first;
}

}  // namespace

Status readSpotRow(const db::RowCursor& row, const RowFormat& format, const crypto::KeyState& keys, Spot& out) {
  StoredCoords coords;
  if (auto r = scanSpotRow(row, format, out, coords); !r) return r;
  return openSpot(format, keys, out, coords);
}

Result<ScannedSpots> scanSpots(db::Database& db, std::string_view sql, const std::vector<db::Param>& params,
                              const RowFormat& format, std::string_view queryContext, size_t maxRows,
                              size_t expectedRows, std::stop_token stop) {
  ScannedSpots scanned;
  scanned.spots.reserve(std::min(expectedRows, maxRows));
  scanned.coords.reserve(scanned.spots.capacity());
  auto status = db.each(sql, params, [&](const db::RowCursor& row) {
    if (stop.stop_requested()) return false;
    Spot& s = scanned.spots.emplace_back();
    if (auto r = scanSpotRow(row, format, s, scanned.coords.emplace_back()); !r) {
      scanned.scanError = std::move(r.error());
      scanned.spots.pop_back();
      scanned.coords.pop_back();
      return false;
    }
    return scanned.spots.size() < maxRows;
  });
  if (!status) return wrap(queryContext, status.error());
  if (stop.stop_requested()) return fail("reading the spots was called off");
  return scanned;
}

Result<std::vector<Spot>> openScanned(ScannedSpots scanned, const RowFormat& format, const crypto::KeyState& keys) {
  // A row that could not be read fails the list unless an earlier row could not be opened.
  if (auto opened = openSpots(format, keys, scanned.spots, scanned.coords, scanned.spots.size()); !opened)
    return std::unexpected(std::move(opened.error()));
  if (scanned.scanError) return std::unexpected(std::move(*scanned.scanError));
  return std::move(scanned.spots);
}

Result<std::vector<Spot>> querySpots(db::Database& db, std::string_view sql, const std::vector<db::Param>& params,
                                     const RowFormat& format, std::string_view queryContext, size_t maxRows,
                                     size_t expectedRows) {
  const auto keys = crypto::snapshot();
  // The statement only copies; the sealed values are opened after it has let go of the store.
  auto scanned = scanSpots(db, sql, params, format, queryContext, maxRows, expectedRows);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return openScanned(std::move(*scanned), format, *keys);
}

}  // namespace quorvel::spots::detail
