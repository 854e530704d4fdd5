#include "services/spot_service.h"

#include "db/media_repo.h"
#include "db/spots_repo.h"
#include "services/media_service.h"

namespace quorvel {

Result<int64_t> SpotService::CreateSpot(const Spot& spot) const { return spots::CreateSpot(spot); }
Result<std::vector<int64_t>> SpotService::CreateSpots(std::span<const Spot> spots, size_t* failedAt) const {
  return spots::CreateSpots(spots, failedAt);
}
Result<std::optional<Spot>> SpotService::GetSpotByID(int64_t id) const { return spots::GetSpotByID(id); }
Result<std::vector<Spot>> SpotService::GetAllSpots() const { return spots::GetAllSpots(); }
Status SpotService::UpdateSpot(const Spot& spot) const { return spots::UpdateSpot(spot); }
// The media rows go with the spot (cascade); their files and the spot's folder follow, so a
// deleted spot leaves no photos behind. The paths are read first, while the rows exist.
Status SpotService::DeleteSpot(int64_t id) const {
  std::vector<std::string> paths;
  if (auto rows = media::GetMediaForSpot(id))
    for (const auto& m : *rows) paths.push_back(m.FilePath);
  if (auto st = spots::DeleteSpot(id); !st) return st;
  return MediaService{}.RemoveSpotFiles(id, paths);
}
Status SpotService::SyncUpsertSpot(const Spot& spot) const { return spots::SyncUpsertSpot(spot); }
Result<std::vector<Spot>> SpotService::SearchSpots(std::string_view query, const SearchFilters& filters) const {
  return spots::SearchSpots(query, filters);
}
Result<std::vector<int64_t>> SpotService::SearchSpotIDs(std::string_view query, const SearchFilters& filters) const {
  return spots::SearchSpotIDs(query, filters);
}

}  // namespace quorvel
