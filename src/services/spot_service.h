// The page's way to the spot store. Stateless: calls go to db/spots_repo.h; deleting a spot
// also removes its media files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel {

class SpotService {
 public:
  Result<int64_t> CreateSpot(const Spot& spot) const;
  // All in one transaction or none; IDs in the given order (db/spots_repo.h).
  Result<std::vector<int64_t>> CreateSpots(std::span<const Spot> spots, size_t* failedAt = nullptr) const;
  Result<std::optional<Spot>> GetSpotByID(int64_t id) const;
  Result<std::vector<Spot>> GetAllSpots() const;
  Status UpdateSpot(const Spot& spot) const;
  Status DeleteSpot(int64_t id) const;
  Status SyncUpsertSpot(const Spot& spot) const;
  Result<std::vector<Spot>> SearchSpots(std::string_view query, const SearchFilters& filters) const;
  Result<std::vector<int64_t>> SearchSpotIDs(std::string_view query, const SearchFilters& filters) const;
};

}  // namespace quorvel
