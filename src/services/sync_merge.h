// The companion device's exchange with the catalogue, without any HTTP: the payload this
// device hands out, the decoding of a peer's payload and its merge into the stores. The
// sync server only moves bytes; everything a peer can get wrong is decided here.
//
// Merge rules: a record newer than ours replaces it, an equal or older one changes
// nothing, a record deleted here stays deleted, and the peer's deletions run after its
// records, so a record sent both ways ends up deleted. A spot deleted by the peer loses
// its media files as a deletion on the page does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel::sync {

struct SyncPayload {
  std::vector<Spot> spots;
  std::vector<Tour> tours;
  std::vector<Tombstone> tombstones;
};

// What one merge did; errors holds one text per record that could not be stored.
struct MergeReport {
  std::vector<std::string> errors;
  int64_t received = 0;    // records and deletions in the posted payload
  int64_t stored = 0;      // records taken over from the peer
  int64_t keptLocal = 0;   // posted records not newer than ours
  int64_t skippedDeleted = 0;  // posted records deleted here
  int64_t deleted = 0;     // local records removed by the peer's deletions
};

// All tombstones, oldest deletion first.
Result<std::vector<Tombstone>> GetAllTombstones();

// This device's payload as sent: {"spots":…,"tours":…,"tombstones":…} in that order,
// empty lists as null, followed by a line break. records (if given) gets the number of
// spots, tours and tombstones in it.
Result<std::string> EncodeLocalPayload(int64_t* records = nullptr);

// Spots as the payload lists them: exactly json(list).dump(), null when empty.
std::string EncodeSpotList(const std::vector<Spot>& list);
// The same spots as a table: exactly json(table).dump().
std::string EncodeSpotTable(const SpotTable& table);

// The peer's body as a payload (unknown keys ignored, null lists empty); nullopt when it
// is not JSON of that shape, is nested too deeply, or carries an id that is not an
// integer within int64.
std::optional<SyncPayload> DecodePayload(std::string_view body);

// Merges the payload into the stores, record by record (not one transaction). A record
// with an id below 1, a spot without codename or with an enumeration value outside the
// allowed texts is reported in errors and not stored; the others still are.
MergeReport Merge(const SyncPayload& payload);

// The answer to a merge: {"status":"success"} or {"errors":[…],"status":"partial"},
// followed by a line break; the status code 200 or 207.
int MergeStatusCode(const MergeReport& report);
std::string EncodeMergeAnswer(const MergeReport& report);

}  // namespace quorvel::sync
