// The page's and the export's way to the tour store. Stateless: every call goes unchanged
// to db/tours_repo.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel {

class TourService {
 public:
  Result<int64_t> CreateTour(int64_t ignoredId, const std::string& title, const std::string& plannedDate,
                             const std::string& description) const;
  Result<std::optional<Tour>> GetTourByID(int64_t id) const;
  Result<std::vector<Tour>> GetAllTours() const;
  Result<std::map<int64_t, int64_t>> CountTourSpots() const;
  Status UpdateTour(int64_t id, const std::string& title, const std::string& plannedDate,
                    const std::string& description) const;
  Status UpdateTourSpots(int64_t tourId, const std::vector<int64_t>& spotIds) const;
  Status DeleteTour(int64_t id) const;
  Status SyncUpsertTour(const Tour& tour) const;
};

}  // namespace quorvel
