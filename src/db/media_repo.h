// Rows of the media table. The file work lives in services/media_service.h.
#pragma once

#include <cstdint>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel::media {

Result<int64_t> AddMedia(const Media& m);
// Ordered by ID ascending; empty when the spot has none.
Result<std::vector<Media>> GetMediaForSpot(int64_t spotId);
Status DeleteMedia(int64_t id);

}  // namespace quorvel::media
