#include "server/uploads.h"

#include "util/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

namespace quorvel::server {
namespace fs = std::filesystem;

std::string sanitizeUploadName(std::string_view name) {
  // Browsers send the bare name; some send a whole client path with either separator.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  // The name goes back to the page as JSON text, which must be the name on disk: only
  // valid UTF-8 is kept, anything else becomes "_".
  std::vector<std::string_view> chars;
  std::string_view rest = name;
  while (!rest.empty()) {
    char32_t cp;
    size_t n = utf8::decode(rest, 0, cp);
    auto u = static_cast<unsigned char>(rest[0]);
    if (n == 0) {
      chars.push_back("_");
      n = 1;
    } else if (n > 1 || (u >= 0x20 && u != 0x7f)) {
      chars.push_back(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  size_t first = 0, last = chars.size();
  while (first < last && (chars[first] == " " || chars[first] == ".")) ++first;
  while (last > first && chars[last - 1] == " ") --last;
  // At most 200 bytes, whole characters, taken from the end to keep the extension.
  size_t bytes = 0, from = last;
  while (from > first && bytes + chars[from - 1].size() <= 200) bytes += chars[--from].size();
  std::string out;
  for (size_t i = from; i < last; ++i) out.append(chars[i]);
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
