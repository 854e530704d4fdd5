/*
 * Picks the data folder and holds the chosen path for the process. resolveDataDir only works out
 * and returns a path; setDataDir has to store it before dataDir can hand it out. Both accessors
 * share one mutex, and dataDir returns a copy, so callers keep no reference into the guarded path.
 */
#include "db/datadir.h"

#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "config/config.h"
#include "logger/logger.h"

namespace quorvel::db {
namespace {

std::mutex gMu;
std::filesystem::path gDataDir;

std::filesystem::path xdgFallback() {
  return std::filesystem::path(config::xdgBase("XDG_DATA_HOME", ".local/share")) / "quorvel" / "Quorvel_Data";
}

// True when dir exists as a folder or could be made (0755, with parents).
bool ensureFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  ::chmod(dir.c_str(), 0755);
  return true;
}

}  // namespace

std::filesystem::path resolveDataDir() {
  std::string override = config::env("QUORVEL_DATA_DIR");
  // An override is taken as given, without creating or testing the folder; InitDB creates whatever
  // folder was stored.
  if (!override.empty()) return std::filesystem::path(override);

  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir;
  if (ec || exe.empty()) {
    log::warn("[DB] failed to get executable path, using cwd", {{"err", ec ? ec.message() : "empty path"}});
    dir = "Quorvel_Data";
  } else {
    dir = exe.parent_path() / "Quorvel_Data";
  }
  if (ensureFolder(dir)) return dir;
  std::filesystem::path fallback = xdgFallback();
  log::warn("[DB] data folder beside the program is not writable, using the user's data folder",
            {{"wanted", dir.string()}, {"path", fallback.string()}});
  return fallback;
}

std::filesystem::path dataDir() {
  std::lock_guard lock(gMu);
  // Until setDataDir has stored a non-empty path, the answer is relative to the working directory.
  return gDataDir.empty() ? std::filesystem::path("Quorvel_Data") : gDataDir;
}

void setDataDir(const std::filesystem::path& dir) {
  std::lock_guard lock(gMu);
  gDataDir = dir;
}

}  // namespace quorvel::db
