/*
 * Forwards each call to the function of the same name in the tours namespace and returns its
 * Result or Status as it is, adding no check, conversion or lock of its own.
 */
#include "services/tour_service.h"

#include "db/tours_repo.h"

namespace quorvel {

// The three texts share one type, so swapping them still compiles; keep their order identical in
// both signatures.
Result<int64_t> TourService::CreateTour(int64_t ignoredId, const std::string& title, const std::string& plannedDate,
                                        const std::string& description) const {
  return tours::CreateTour(ignoredId, title, plannedDate, description);
}
Result<std::optional<Tour>> TourService::GetTourByID(int64_t id) const { return tours::GetTourByID(id); }
Result<std::vector<Tour>> TourService::GetAllTours() const { return tours::GetAllTours(); }
Result<std::map<int64_t, int64_t>> TourService::CountTourSpots() const { return tours::CountTourSpots(); }
Status TourService::UpdateTour(int64_t id, const std::string& title, const std::string& plannedDate,
                               const std::string& description) const {
  return tours::UpdateTour(id, title, plannedDate, description);
}
// The list goes on in the caller's order, with duplicates or empty, as nothing is filtered here.
Status TourService::UpdateTourSpots(int64_t tourId, const std::vector<int64_t>& spotIds) const {
  return tours::UpdateTourSpots(tourId, spotIds);
}
Status TourService::DeleteTour(int64_t id) const { return tours::DeleteTour(id); }
Status TourService::SyncUpsertTour(const Tour& tour) const { return tours::SyncUpsertTour(tour); }

}  // namespace quorvel
