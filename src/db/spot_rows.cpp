#include "db/spot_rows.h"

#include <fmt/format.h>

#include "db/spots_repo.h"

namespace quorvel::spots::detail {
namespace {

// A required text column that is NULL fails the row like a scan into a plain string would.
Status requireText(const db::Row& row, size_t index, std::string_view name) {
  if (!row.isNull(index)) return {};
  return failf("sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", index,
               name);
}

// A text column's plain value moved out of the row; encrypted values are decrypted.
Result<std::string> takeDecoded(db::Value& value, const crypto::KeyState& keys) {
  if (auto* s = std::get_if<std::string>(&value)) {
    if (!s->starts_with(crypto::kEncPrefix)) return std::move(*s);
    return crypto::decryptValueWith(*s, keys);
  }
  return crypto::decryptNullStringWith(value, keys);
}

Timestamp timeOf(const db::Row& row, size_t index) {
  if (auto* s = std::get_if<std::string>(&row.value(index))) return ParseTimestamp(*s);
  return ParseTimestamp(row.text(index).value_or(std::string()));
}

std::unexpected<Error> decodeError(const RowFormat& format, std::string_view context, int64_t id, const Error& cause) {
  if (!format.namesId) return wrap(context, cause);
  return wrap(fmt::format("{} for spot ID {}", context, id), cause);
}

}  // namespace

Status readSpotRow(db::Row& row, const RowFormat& format, const crypto::KeyState& keys, Spot& out) {
  // Column positions of the two layouts; the first eleven are shared.
  const size_t createdCol = format.full ? 14 : 11;
  const size_t updatedCol = format.full ? 15 : 12;
  if (row.size() != (format.full ? 16u : 13u))
    return wrap(format.scan, Error(fmt::format("sql: expected {} destination arguments in Scan, not {}",
                                               row.size(), format.full ? 16 : 13)));
  static constexpr std::pair<size_t, std::string_view> kRequired[] = {
      {1, "codename"}, {5, "category"}, {6, "status"}, {7, "danger_level"}, {8, "accessibility"}};
  for (const auto& [index, name] : kRequired) {
    if (auto r = requireText(row, index, name); !r) return wrap(format.scan, r.error());
  }
  if (auto r = requireText(row, createdCol, "created_at"); !r) return wrap(format.scan, r.error());
  if (auto r = requireText(row, updatedCol, "updated_at"); !r) return wrap(format.scan, r.error());

  out.ID = row.int64(0);
  out.Codename = row.takeText(1);
  out.Category = row.takeText(5);
  out.Status = row.takeText(6);
  out.DangerLevel = row.takeText(7);
  out.Accessibility = row.takeText(8);

  auto realName = takeDecoded(row.value(2), keys);
  if (!realName) return decodeError(format, format.realName, out.ID, realName.error());
  out.RealName = std::move(*realName);
  auto notes = takeDecoded(row.value(9), keys);
  if (!notes) return decodeError(format, format.notes, out.ID, notes.error());
  out.NotesMarkdown = std::move(*notes);
  auto history = takeDecoded(row.value(10), keys);
  if (!history) return decodeError(format, format.history, out.ID, history.error());
  out.HistoryChronicle = std::move(*history);

  if (format.full) {
    out.SubStatus = row.takeText(11);
    if (out.SubStatus.empty()) out.SubStatus = enums::kDefaultSubStatus;
    auto owner = takeDecoded(row.value(12), keys);
    if (!owner) return decodeError(format, format.owner, out.ID, owner.error());
    out.OwnerInfo = std::move(*owner);
    auto cadastral = takeDecoded(row.value(13), keys);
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

Result<std::vector<Spot>> readSpotRows(db::Rows& rows, const RowFormat& format) {
  const auto keys = crypto::snapshot();
  std::vector<Spot> spots;
  spots.reserve(rows.size());
  for (auto& row : rows) {
    Spot& s = spots.emplace_back();
    if (auto r = readSpotRow(row, format, *keys, s); !r) return std::unexpected(r.error());
  }
  return spots;
}

}  // namespace quorvel::spots::detail
