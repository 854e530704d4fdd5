#include "db/db.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/datadir.h"
#include "logger/logger.h"

namespace quorvel::db {
namespace {

struct tm localTm(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm out {};
  localtime_r(&tt, &out);
  return out;
}

std::string errnoText(int err) { return std::strerror(err); }

constexpr std::string_view kPartialPrefix = ".backup_";
constexpr std::string_view kPartialSuffix = ".db.part";

bool isPartialBackupName(std::string_view name) {
  return name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix);
}

// A crash inside a transaction leaves a hot journal beside the file, and the file alone is
// then half written; an unclosed write-ahead log holds committed pages the file lacks.
// One read through a connection rolls the journal back, closing it checkpoints the log,
// so the copy that follows is a whole database.
void settleJournal(const std::filesystem::path& dbPath) {
  std::error_code ec;
  const bool journal = std::filesystem::exists(dbPath.string() + "-journal", ec);
  const bool wal = std::filesystem::exists(dbPath.string() + "-wal", ec);
  if (!journal && !wal) return;
  auto db = Database::open(dbPath);
  if (!db) return;
  if (auto r = (*db)->query("SELECT count(*) FROM sqlite_master"); !r)
    log::warn("[DB] database journal could not be settled before the backup", {{"err", r.error().message}});
}

}  // namespace

Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("open {}: {}", src.string(), errnoText(errno)));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(fmt::format("open {}: {}", dst.string(), errnoText(e)));
  }
  std::vector<char> buf(1 << 20);
  Status result;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(fmt::format("read {}: {}", src.string(), errnoText(errno)));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(fmt::format("write {}: {}", dst.string(), errnoText(errno)));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  ::close(in);
  // A full disk may only show when the written pages reach it.
  if (result && ::fsync(out) != 0) result = fail(fmt::format("sync {}: {}", dst.string(), errnoText(errno)));
  if (::close(out) != 0 && result) result = fail(fmt::format("close {}: {}", dst.string(), errnoText(errno)));
  return result;
}

void rotateBackups(const std::filesystem::path& dir, size_t keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    log::error("[DB] failed to read backups directory for rotation", {{"err", ec.message()}});
    return;
  }
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (name.size() >= 3 && name.ends_with(".db")) names.push_back(std::move(name));
  }
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size() - keep; ++i) {
    std::error_code rmEc;
    if (!std::filesystem::remove(dir / names[i], rmEc) || rmEc) {
      log::warn("[DB] failed to remove old backup",
                {{"file", names[i]}, {"err", rmEc ? rmEc.message() : std::string("file not found")}});
    } else {
      log::info("[DB] old backup removed", {{"file", names[i]}});
    }
  }
}

void backupDatabase(const std::filesystem::path& dataDir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const auto dbPath = dataDir / "database.db";
  if (!std::filesystem::exists(dbPath, ec)) return;

  const auto backups = dataDir / "backups";
  std::filesystem::create_directories(backups, ec);
  if (ec) {
    log::error("[DB] failed to create backups directory", {{"err", ec.message()}});
    return;
  }
  ::chmod(backups.c_str(), 0755);

  struct tm t = localTm(now);
  const std::string prefix = fmt::format("backup_{:04}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::vector<std::filesystem::path> leftovers;
  std::string today;
  std::filesystem::directory_iterator it(backups, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code typeEc;
      if (it->is_directory(typeEc)) continue;
      std::string name = it->path().filename().string();
      if (isPartialBackupName(name)) {
        leftovers.push_back(it->path());
      } else if (today.empty() && name.starts_with(prefix)) {
        today = std::move(name);
      }
    }
  }
  // A copy cut short by a crash is no backup; it only takes room.
  for (const auto& p : leftovers) {
    std::error_code rmEc;
    if (std::filesystem::remove(p, rmEc)) log::info("[DB] unfinished backup removed", {{"file", p.filename().string()}});
  }
  if (!today.empty()) {
    log::info("[DB] backup already exists today, skipping", {{"file", today}});
    return;
  }

  const std::string name = fmt::format("{}_{:02}{:02}{:02}.db", prefix, t.tm_hour, t.tm_min, t.tm_sec);
  const auto target = backups / name;
  // The copy gets its real name only once complete, so a failed or interrupted copy can
  // never pass for the day's backup.
  const auto partial = backups / ("." + name + ".part");
  settleJournal(dbPath);
  auto copied = copyFile(dbPath, partial);
  if (copied && ::rename(partial.c_str(), target.c_str()) != 0)
    copied = fail(fmt::format("rename {}: {}", target.string(), errnoText(errno)));
  if (!copied) {
    std::error_code rmEc;
    std::filesystem::remove(partial, rmEc);
    log::error("[DB] failed to copy database backup", {{"err", copied.error().message}});
    return;
  }
  if (int dirFd = ::open(backups.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  log::info("[DB] backup created", {{"path", target.string()}});
  rotateBackups(backups, 5);
}

Result<Database*> InitDB(const Clock& now) {
  const auto dir = dataDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    return fail("could not create app data directory: mkdir " + dir.string() + ": " +
                (ec ? ec.message() : std::string("not a directory")));
  }

  backupDatabase(dir, now ? now() : std::chrono::system_clock::now());

  const auto dbPath = dir / "database.db";
  log::info("[DB] initializing SQLite", {{"path", dbPath.string()}});
  auto opened = Database::open(dbPath);
  if (!opened) return wrap("could not open sqlite database", opened.error());
  std::unique_ptr<Database> db = std::move(*opened);

  if (auto r = db->exec("PRAGMA foreign_keys = ON;"); !r) return wrap("could not enable foreign keys", r.error());
  if (auto r = migrate(*db); !r) return wrap("migration failure", r.error());
  // Statement journals and sorts in memory, and a page cache that holds a large catalogue's
  // indexes: a 100,000-spot import otherwise writes some 400,000 pages to temporary files.
  // Reads map the file instead of copying each page into that cache (the first list of
  // 50,000 spots after the start: 0.1 s less); the map is read-only, writes go as before.
  if (auto r = db->exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -16000; PRAGMA mmap_size = 268435456;"); !r)
    return wrap("could not set up the connection", r.error());

  Database* raw = db.get();
  setInstance(std::move(db));
  return raw;
}

}  // namespace quorvel::db
