// Reading spot rows: shared by the spot store, the spot search and the tour store's member
// lists. Each reader selects its columns in one of two layouts and names its failures
// with its own messages, so the layout and the message set travel together in a RowFormat.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "db/crypto.h"
#include "db/database.h"
#include "models/records.h"
#include "util/error.h"

namespace quorvel::spots::detail {

// The sixteen columns of a full spot, in the order every full reader selects them.
inline constexpr std::string_view kSpotColumns =
    "id, codename, real_name, latitude, longitude, category, status, danger_level, accessibility, "
    "notes_markdown, history_chronicle, sub_status, owner_info, cadastral_id, created_at, updated_at";

// Same columns qualified by the alias s (for joins).
inline constexpr std::string_view kSpotColumnsS =
    "s.id, s.codename, s.real_name, s.latitude, s.longitude, s.category, s.status, s.danger_level, "
    "s.accessibility, s.notes_markdown, s.history_chronicle, s.sub_status, s.owner_info, s.cadastral_id, "
    "s.created_at, s.updated_at";

// Tour members: without sub_status, owner_info, cadastral_id (left empty, not defaulted).
inline constexpr std::string_view kMemberColumnsS =
    "s.id, s.codename, s.real_name, s.latitude, s.longitude, s.category, s.status, s.danger_level, "
    "s.accessibility, s.notes_markdown, s.history_chronicle, s.created_at, s.updated_at";

struct RowFormat {
  bool full;                 // sixteen columns (else the thirteen member columns)
  bool namesId;              // decode messages end in " for spot ID %d"
  std::string_view scan;     // context of a row that cannot be read
  std::string_view realName, notes, history, owner, cadastral, latitude, longitude;
};

inline constexpr RowFormat kByIdFormat{true,
                                       false,
                                       "failed to scan spot",
                                       "failed to decrypt real name",
                                       "failed to decrypt notes",
                                       "failed to decrypt history chronicle",
                                       "failed to decrypt owner info",
                                       "failed to decrypt cadastral id",
                                       "failed to decrypt latitude coordinate",
                                       "failed to decrypt longitude coordinate"};

inline constexpr RowFormat kListFormat{true,
                                       true,
                                       "failed to scan spot row",
                                       "failed to decrypt real name",
                                       "failed to decrypt notes",
                                       "failed to decrypt history chronicle",
                                       "failed to decrypt owner info",
                                       "failed to decrypt cadastral id",
                                       "failed to decrypt latitude",
                                       "failed to decrypt longitude"};

inline constexpr RowFormat kSearchFormat{true,
                                         true,
                                         "failed to scan search result",
                                         "failed to decrypt real name",
                                         "failed to decrypt notes",
                                         "failed to decrypt history",
                                         "failed to decrypt owner info",
                                         "failed to decrypt cadastral id",
                                         "failed to decrypt latitude",
                                         "failed to decrypt longitude"};

inline constexpr RowFormat kMemberFormat{false,
                                         true,
                                         "failed to scan tour spot row",
                                         "failed to decrypt real name",
                                         "failed to decrypt notes",
                                         "failed to decrypt history chronicle",
                                         {},
                                         {},
                                         "failed to decrypt latitude",
                                         "failed to decrypt longitude"};

// Reads and decodes the cursor's row into out. Errors carry the format's full message.
// All fields are decoded with the one key snapshot `keys`.
Status readSpotRow(const db::RowCursor& row, const RowFormat& format, const crypto::KeyState& keys, Spot& out);

// The coordinates of a row as stored: a number, or text that may be sealed.
struct StoredCoords {
  db::Value latitude, longitude;
};

// Rows as read from the store with their sealed values still sealed: reading them needs
// the store but not the key, opening them the key but not the store.
struct ScannedSpots {
  std::vector<Spot> spots;
  std::vector<StoredCoords> coords;  // per spot
  std::optional<Error> scanError;    // why the rows end early: a row that could not be read
};

// Whether every value the lock seals (names, texts, owner and cadastral data, coordinates)
// holds its sealed form in the rows read; for a full-format read of every row, what a look
// for plain values in the table would answer.
bool everyValueSealed(const ScannedSpots& scanned, const RowFormat& format);

// The reading half of querySpots; a requested stop ends it with an error.
Result<ScannedSpots> scanSpots(db::Database& db, std::string_view sql, const std::vector<db::Param>& params,
                               const RowFormat& format, std::string_view queryContext, size_t maxRows = SIZE_MAX,
                               size_t expectedRows = 0, std::stop_token stop = {});
// The opening half: the spots, or the first row's error in row order.
Result<std::vector<Spot>> openScanned(ScannedSpots scanned, const RowFormat& format, const crypto::KeyState& keys);

// Runs sql and decodes up to maxRows rows (scanSpots, then openScanned) with one key
// snapshot, taken before the statement, for the whole list. A statement failure is
// wrapped in queryContext; the first row that fails to decode fails the whole list with
// its own message. expectedRows only sizes the list up front (growing a list of 100,000
// spots costs as much as decoding them).
Result<std::vector<Spot>> querySpots(db::Database& db, std::string_view sql, const std::vector<db::Param>& params,
                                     const RowFormat& format, std::string_view queryContext,
                                     size_t maxRows = SIZE_MAX, size_t expectedRows = 0);

}  // namespace quorvel::spots::detail
