#include "server/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/rand.h>

namespace quorvel::server {
namespace fs = std::filesystem;

std::string sanitizeUploadName(std::string_view name) {
  // Browsers send the bare name; some send a whole client path with either separator.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  while (!out.empty() && (out.front() == ' ' || out.front() == '.')) out.erase(out.begin());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > 200) out = out.substr(out.size() - 200);  // keep the extension
  if (out.empty()) out = "upload";
  return out;
}

Status UploadStore::reset() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) return failf("cannot clear {}: {}", dir_.string(), ec.message());
  fs::create_directories(dir_, ec);
  if (ec) return failf("cannot create {}: {}", dir_.string(), ec.message());
  fs::permissions(dir_, fs::perms::owner_all, ec);
  return {};
}

Result<int> UploadStore::create(std::string_view clientName, fs::path& pathOut) {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sub;
  for (unsigned char b : rnd) {
    sub.push_back(kHex[b >> 4]);
    sub.push_back(kHex[b & 15]);
  }
  fs::path folder = dir_ / sub;
  if (::mkdir(folder.c_str(), 0700) != 0) return failf("cannot create upload folder: {}", std::strerror(errno));
  pathOut = folder / sanitizeUploadName(clientName);
  int fd = ::open(pathOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failf("cannot create upload file: {}", std::strerror(errno));
  return fd;
}

}  // namespace quorvel::server
