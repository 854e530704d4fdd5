/*
 * Copies files into a folder per spot under the data folder, keeps a database row for each, and
 * removes both again. Adding writes the copy first and the row second; deleting drops the row
 * first and the file second. Stored paths are relative to the data folder, and both deleting
 * methods pass them through resolveInsideMedia before a file is removed. Failures come back as
 * Error values with the system's message and the path in them.
 */
#include "services/media_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "config/pathsafe.h"
#include "db/datadir.h"
#include "db/media_repo.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Takes the error number as a value, so callers can also pass one that errno does not hold, as
// mkdirAll does with ENOTDIR.
std::unexpected<Error> osError(std::string_view op, const fs::path& path, int err) {
  return failf("{} {}: {}", op, path.string(), std::strerror(err));
}

// Creates dir and its missing parents with 0755.
Status mkdirAll(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    // Existing folders are expected on nearly every call, so EEXIST moves on to the next part.
    if (::mkdir(current.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return osError("mkdir", current, errno);
  }
  // EEXIST is also reported when a plain file has the name, so the finished path is checked to be
  // a directory. stat follows links, so a link to a directory is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return osError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", dir, ENOTDIR);
  return {};
}

// The last element of a path, trailing slashes ignored.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Owns one file descriptor and closes it on every return path. Copying is deleted because two
// owners would close the same number twice. A negative value from a failed open is held but not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies from the current position of in until read reports the end. Both calls are repeated when
// a signal interrupts them.
Status copyAll(int in, int out, const fs::path& src, const fs::path& dst) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", src, errno);
    }
    if (n == 0) return {};
    // write may take fewer bytes than asked. If 65536 were read and 40000 written, the next round
    // writes the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return osError("write", dst, errno);
      }
      off += w;
    }
  }
}

// storedPath resolved inside media/ (folders resolved, last element kept), or an error.
Result<fs::path> resolveInsideMedia(const std::string& storedPath) {
  const fs::path base = db::dataDir() / "media";
  // Joined as text, so an absolute stored path still lands under the data folder.
  const fs::path full = fs::path(db::dataDir().string() + "/" + storedPath).lexically_normal();
  // The path is already normalized, so "media/7/../../x" has become "x" under the data folder and
  // is refused here.
  if (!config::IsPathInside(base, full)) return fail("invalid media path: path traversal detected");

  // The lexical check alone lets a symbolic link inside media (a spot folder pointing
  // elsewhere) lead the deletion out of it. Resolve the folders, keep the last element as
  // is: removing a link itself never touches its target.
  std::error_code ecBase, ecParent;
  // Two error codes are needed: a successful second call would clear a shared one and hide a
  // failure on the base. weakly_canonical accepts parts that do not exist, so a missing folder is
  // no error.
  const fs::path realBase = fs::weakly_canonical(base, ecBase);
  const fs::path real = fs::weakly_canonical(full.parent_path(), ecParent) / full.filename();
  if (ecBase || ecParent || !config::IsPathInside(realBase, real))
    return fail("invalid media path: path traversal detected");
  return real;
}

}  // namespace

Result<Media> MediaService::AddMediaFromLocalPath(int64_t spotId, const std::string& sourcePath,
                                                  const std::string& mediaType) const {
  if (sourcePath.empty()) return fail("source path is empty");
  const std::string spotDir = std::to_string(spotId);
  const fs::path dir = db::dataDir() / "media" / spotDir;
  if (auto r = mkdirAll(dir); !r) return wrap("could not create media directory", r.error());

  // The time prefix keeps files with the same base name apart within a spot's folder.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string fileName = fmt::format("{}_{}", nanos, baseName(sourcePath));
  const fs::path dst = dir / fileName;

  // The source is opened before the destination is created, so an unreadable source leaves no
  // empty file behind.
  Fd in(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return wrap("failed to open source file", osError("open", sourcePath, errno).error());
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return wrap("failed to create destination file", osError("open", dst, errno).error());
  if (auto r = copyAll(in.get(), out.get(), sourcePath, dst); !r) return wrap("failed to copy file contents", r.error());

  Media m;
  m.SpotID = spotId;
  // Built as text with forward slashes, for example "media/7/<nanos>_a.jpg" for spot 7 and source
  // "/tmp/a.jpg". resolveInsideMedia later joins it to the data folder again.
  m.FilePath = fmt::format("media/{}/{}", spotDir, fileName);
  m.MediaType = mediaType;
  auto id = media::AddMedia(m);
  if (!id) {
    // The result of this cleanup is dropped so that the caller gets the database error, which is
    // the cause.
    std::error_code ignored;
    fs::remove(dst, ignored);
    return wrap("failed to save media reference to database", id.error());
  }
  m.ID = *id;
  return m;
}

Result<std::vector<Media>> MediaService::GetMediaForSpot(int64_t spotId) const {
  return media::GetMediaForSpot(spotId);
}

Status MediaService::DeleteMedia(int64_t id, const std::string& storedPath) const {
  // If the row cannot be deleted, the file stays untouched. From here on the row is gone, even
  // when a later step returns an error.
  if (auto r = media::DeleteMedia(id); !r) return wrap("failed to delete media reference", r.error());
  if (storedPath.empty()) return {};

  auto resolved = resolveInsideMedia(storedPath);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& real = *resolved;

  std::error_code ec;
  fs::remove(real, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return wrap("media reference deleted but file could not be removed",
                Error(fmt::format("remove {}: {}", real.string(), ec.message())));
  return {};
}

Status MediaService::RemoveSpotFiles(int64_t spotId, const std::vector<std::string>& storedPaths) const {
  // One file that cannot be removed does not stop the others. Problems are collected, and the
  // first one is reported at the end.
  std::vector<std::string> problems;
  for (const auto& stored : storedPaths) {
    if (stored.empty()) continue;
    auto real = resolveInsideMedia(stored);
    if (!real) continue;  // a row pointing outside media/ never leads a deletion there
    std::error_code ec;
    fs::remove(*real, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      problems.push_back(fmt::format("remove {}: {}", real->string(), ec.message()));
  }

  const fs::path dir = db::dataDir() / "media" / std::to_string(spotId);
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the folder's place is not taken for a
  // directory and goes to the plain remove below.
  const auto st = fs::symlink_status(dir, ec);
  if (!ec && fs::exists(st)) {
    // remove_all removes links inside the folder as entries and never follows them.
    if (fs::is_directory(st))
      fs::remove_all(dir, ec);
    else
      fs::remove(dir, ec);
    if (ec) problems.push_back(fmt::format("remove {}: {}", dir.string(), ec.message()));
  }
  if (!problems.empty()) return wrap("spot deleted but its media files could not be removed", Error(problems.front()));
  return {};
}

}  // namespace quorvel
