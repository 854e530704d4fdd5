// Files attached to spots: copied into <data folder>/media/<spot id>/<nanoseconds>_<base name>
// and recorded in the media table with that path relative to the data folder (forward
// slashes). Stateless; the rows belong to db/media_repo.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/records.h"
#include "util/error.h"

namespace quorvel {

class MediaService {
 public:
  // Copies the file and records it. A failed record removes the copy again; a failed copy
  // leaves the partial file (the caller may retry under a new name).
  Result<Media> AddMediaFromLocalPath(int64_t spotId, const std::string& sourcePath, const std::string& mediaType) const;
  Result<std::vector<Media>> GetMediaForSpot(int64_t spotId) const;
  // Deletes the row, then the file at storedPath if it lies inside the media folder, also
  // after symbolic links are resolved. The row and the path are not compared.
  Status DeleteMedia(int64_t id, const std::string& storedPath) const;
  // Removes the files of a deleted spot: each of the given stored paths inside the media
  // folder, then the spot's folder media/<spot id> with what is left in it. A link in place
  // of that folder is removed itself, never followed. Missing files are no error.
  Status RemoveSpotFiles(int64_t spotId, const std::vector<std::string>& storedPaths) const;
};

}  // namespace quorvel
