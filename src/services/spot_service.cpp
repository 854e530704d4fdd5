#include "services/spot_service.h"

#include "db/spots_repo.h"

namespace quorvel {

Result<int64_t> SpotService::CreateSpot(const Spot& spot) const { return spots::CreateSpot(spot); }
Result<std::optional<Spot>> SpotService::GetSpotByID(int64_t id) const { return spots::GetSpotByID(id); }
Result<std::vector<Spot>> SpotService::GetAllSpots() const { return spots::GetAllSpots(); }
Status SpotService::UpdateSpot(const Spot& spot) const { return spots::UpdateSpot(spot); }
Status SpotService::DeleteSpot(int64_t id) const { return spots::DeleteSpot(id); }
Status SpotService::SyncUpsertSpot(const Spot& spot) const { return spots::SyncUpsertSpot(spot); }
Result<std::vector<Spot>> SpotService::SearchSpots(std::string_view query, const SearchFilters& filters) const {
  return spots::SearchSpots(query, filters);
}

}  // namespace quorvel
