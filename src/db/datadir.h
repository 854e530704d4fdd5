// The data folder: fixed once at start, before anything else, and read by every unit
// that keeps files. QUORVEL_DATA_DIR overrides; otherwise Quorvel_Data beside the
// program file, or, when that cannot be created (an installed program),
// $XDG_DATA_HOME/quorvel/Quorvel_Data.
#pragma once

#include <filesystem>

namespace quorvel::db {

// Decides the folder as described above; logs the warnings of the fallbacks.
std::filesystem::path resolveDataDir();

std::filesystem::path dataDir();
void setDataDir(const std::filesystem::path& dir);

}  // namespace quorvel::db
