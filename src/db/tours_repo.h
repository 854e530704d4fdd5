// The tour store: tours (plain fields) and their ordered memberships.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel::tours {

Result<int64_t> CreateTour(int64_t ignoredId, const std::string& title, const std::string& plannedDate,
                           const std::string& description);
// With its member spots in visit order; nullopt when no such row exists.
Result<std::optional<Tour>> GetTourByID(int64_t id);
// Without member spots, by planned_date ascending then created_at descending.
Result<std::vector<Tour>> GetAllTours();
// Member count per tour id, for tours with at least one member; one grouped read, no spot
// is decoded (so it also answers while the catalogue is locked).
Result<std::map<int64_t, int64_t>> CountTourSpots();
Status UpdateTour(int64_t id, const std::string& title, const std::string& plannedDate,
                  const std::string& description);
// Replaces the memberships in one transaction; a failure keeps the previous list.
Status UpdateTourSpots(int64_t tourId, const std::vector<int64_t>& spotIds);
Status DeleteTour(int64_t id);
Status SyncUpsertTour(const Tour& tour);

}  // namespace quorvel::tours
