#include "db/spot_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/spots_repo.h"

namespace quorvel::spots::detail {
namespace {

// A required text column that is NULL fails the row like a scan into a plain string would.
Status requireText(const db::RowCursor& row, size_t index, std::string_view name) {
  if (!row.isNull(index)) return {};
  return failf("sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", index,
               name);
}

// A nullable text column, decrypted when sealed; NULL reads as the empty text.
Result<std::string> decoded(const db::RowCursor& row, size_t index, const crypto::KeyState& keys) {
  if (row.isNull(index)) return std::string();
  return crypto::decryptValueWith(row.text(index), keys);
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

}  // namespace

Status readSpotRow(const db::RowCursor& row, const RowFormat& format, const crypto::KeyState& keys, Spot& out) {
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

  auto realName = decoded(row, 2, keys);
  if (!realName) return decodeError(format, format.realName, out.ID, realName.error());
  out.RealName = std::move(*realName);
  auto notes = decoded(row, 9, keys);
  if (!notes) return decodeError(format, format.notes, out.ID, notes.error());
  out.NotesMarkdown = std::move(*notes);
  auto history = decoded(row, 10, keys);
  if (!history) return decodeError(format, format.history, out.ID, history.error());
  out.HistoryChronicle = std::move(*history);

  if (format.full) {
    out.SubStatus = row.text(11);
    if (out.SubStatus.empty()) out.SubStatus = enums::kDefaultSubStatus;
    auto owner = decoded(row, 12, keys);
    if (!owner) return decodeError(format, format.owner, out.ID, owner.error());
    out.OwnerInfo = std::move(*owner);
    auto cadastral = decoded(row, 13, keys);
    if (!cadastral) return decodeError(format, format.cadastral, out.ID, cadastral.error());
    out.CadastralID = std::move(*cadastral);
  }

  auto lat = crypto::decryptCoordinateRawWith(row.value(3), keys);
  if (!lat) return decodeError(format, format.latitude, out.ID, lat.error());
  out.Latitude = *lat;
  auto lon = crypto::decryptCoordinateRawWith(row.value(4), keys);
  if (!lon) return decodeError(format, format.longitude, out.ID, lon.error());
  out.Longitude = *lon;

  out.CreatedAt = timeOf(row, createdCol);
  out.UpdatedAt = timeOf(row, updatedCol);
  return {};
}

Result<std::vector<Spot>> querySpots(db::Database& db, std::string_view sql, const std::vector<db::Param>& params,
                                     const RowFormat& format, std::string_view queryContext, size_t maxRows,
                                     size_t expectedRows) {
  const auto keys = crypto::snapshot();
  crypto::CipherBatch batch(*keys);
  std::vector<Spot> spots;
  spots.reserve(std::min(expectedRows, maxRows));
  std::optional<Error> rowError;
  auto status = db.each(sql, params, [&](const db::RowCursor& row) {
    Spot& s = spots.emplace_back();
    if (auto r = readSpotRow(row, format, *keys, s); !r) {
      rowError = std::move(r.error());
      return false;
    }
    return spots.size() < maxRows;
  });
  if (!status) return wrap(queryContext, status.error());
  if (rowError) return std::unexpected(std::move(*rowError));
  return spots;
}

}  // namespace quorvel::spots::detail
