// Containment check for caller-supplied paths (media deletion, file serving).
#pragma once

#include <filesystem>

namespace quorvel::config {

// True when target lies inside base or is base itself. Both are made absolute against the
// working directory and compared lexically in cleaned form ("." and ".." resolved), with
// the platform's file-name rules: on Linux case-sensitive, "/" as separator. Symbolic
// links are not followed here; servers that open files resolve them themselves.
bool IsPathInside(const std::filesystem::path& base, const std::filesystem::path& target);

}  // namespace quorvel::config
