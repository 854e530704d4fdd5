/*
 * Decides containment from the relative path between two absolute, normalised paths.
 */
#include "config/pathsafe.h"

#include <system_error>

namespace quorvel::config {

bool IsPathInside(const std::filesystem::path& base, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absBase = fs::absolute(base, ec);
  if (ec) return false;
  fs::path absTarget = fs::absolute(target, ec);
  if (ec) return false;
  fs::path rel = absTarget.lexically_normal().lexically_relative(absBase.lexically_normal());
  if (rel.empty()) return false;
  auto first = rel.begin();
  return !(first != rel.end() && *first == "..");
}

}  // namespace quorvel::config
