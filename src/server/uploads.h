// Files the page uploads (dropped files, the image picker in browser mode) land in the
// data folder's "uploads", one fresh sub-folder per file so names never collide. The
// folder is emptied at every start. The sender's file name is reduced to a plain name:
// it can never choose a path outside its sub-folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::server {

// The last path element with control characters removed; "upload" when nothing usable
// is left ("", ".", "..", only separators).
std::string sanitizeUploadName(std::string_view name);

class UploadStore {
 public:
  explicit UploadStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Removes the folder with its contents and creates it empty (mode 0700).
  Status reset();
  // Creates uploads/<random>/<sanitised name> for writing (mode 0600); returns its fd.
  Result<int> create(std::string_view clientName, std::filesystem::path& pathOut);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace quorvel::server
