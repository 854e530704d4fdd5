// The spot store: spots with their sensitive fields encrypted on the way in and decrypted
// on the way out (db/crypto.h), full-text search, and the timestamp reader shared with
// the tour store and the sync server. An empty list is returned as an empty vector; the
// facade hands it to the page as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel::spots {

Result<int64_t> CreateSpot(const Spot& spot);
// Creates all spots in one transaction, all or nothing, and returns their IDs in the
// given order. The fields are encoded with one key snapshot taken after BEGIN, so a lock
// switched on or off meanwhile converts these rows together with the rest. On failure
// *failedAt (when given) is the position of the spot that failed; nothing is stored.
Result<std::vector<int64_t>> CreateSpots(std::span<const Spot> spots, size_t* failedAt = nullptr);
// nullopt when no such row exists.
Result<std::optional<Spot>> GetSpotByID(int64_t id);
// All spots by codename in BINARY (byte) order; the first undecodable row fails the call.
Result<std::vector<Spot>> GetAllSpots();
// Reads the rows of the next GetAllSpots ahead of it, sealed values still sealed, so the
// reading can overlap the key's derivation at the unlock. That GetAllSpots only opens them,
// and only when nothing was written in between; else it reads afresh. A requested stop
// ends the read and keeps nothing. Answers, having seen every row anyway, whether each
// value the lock seals is sealed; nullopt when a row could not be read or a write came
// between.
Result<std::optional<bool>> ReadListAhead(std::stop_token stop = {});
// Forgets rows read ahead (after a wrong password, before a conversion rewrites them).
void DropListAhead();
Status UpdateSpot(const Spot& spot);
// Deletes the row and writes its tombstone in one transaction.
Status DeleteSpot(int64_t id);
// Stores a spot received from the sync peer under its own ID and timestamps.
Status SyncUpsertSpot(const Spot& spot);
// Text of a timestamp column -> point in time (zero time when empty or unreadable).
Timestamp ParseTimestamp(std::string_view text);
// A received timestamp as a DATETIME column keeps it: "YYYY-MM-DD HH:MM:SS" of the UTC
// wall clock, since zone-less texts read back as UTC; the zero time stands for now.
std::string syncTimestampText(const Timestamp& t);

// FTS5 query (passed as received, "*" appended) plus enumeration and distance filters.
Result<std::vector<Spot>> SearchSpots(std::string_view query, const SearchFilters& filters);
// The IDs of the spots SearchSpots answers, ascending, without decoding the records (only
// the coordinates, when the distance filter applies).
Result<std::vector<int64_t>> SearchSpotIDs(std::string_view query, const SearchFilters& filters);
// Great-circle distance in km: 12742 * atan2(sqrt(a), sqrt(1-a)).
double haversineKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace quorvel::spots
