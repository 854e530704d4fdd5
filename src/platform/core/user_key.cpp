/*
 * Seals and opens small secrets with a per-user key that is read from disk on each call. Sealing
 * makes the key when there is none; opening only reads it, so a missing key file is an error
 * there. The cipher helpers speak Base64 while callers pass and get raw bytes, hence the
 * conversion after sealing and before opening.
 */
#include "platform/core/user_key.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "config/config.h"
#include "db/crypto.h"
#include "util/base64.h"

namespace quorvel {
namespace {

constexpr size_t kKeySize = 32;

Result<std::string> readKey() {
  const auto path = userKeyPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("open {}: {}", path.string(), std::strerror(errno));
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file of 31 or 33 bytes is refused, not padded or cut.
  if (key.size() != kKeySize) return failf("user key {} is damaged", path.string());
  return key;
}

// Creates the key when missing. Written to a private temporary name and linked into
// place, so two first starts never see half a key or overwrite each other's.
Result<std::string> loadOrCreateKey() {
  if (auto key = readKey(); key) return key;
  const auto path = userKeyPath();
  std::error_code ec;
  // A key file that exists but cannot be read or has the wrong size yields its error. Making a new
  // key here would leave what was sealed under the old one unopenable.
  if (std::filesystem::exists(path, ec)) return readKey();
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failf("mkdir {}: {}", path.parent_path().string(), ec.message());
  ::chmod(path.parent_path().c_str(), 0700);

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) return fail("random source failed");
  const auto tmp = path.parent_path() / (".user.key." + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("open {}: {}", tmp.string(), std::strerror(errno));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // link() does not replace an existing name. With EEXIST another start won the race, so this
  // counts as success, and the read below returns the winner's key instead of the one made here.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  if (!ok) return failf("write {}: {}", path.string(), std::strerror(errno));
  return readKey();
}

}  // namespace

std::filesystem::path userKeyPath() {
  return std::filesystem::path(config::xdgBase("XDG_CONFIG_HOME", ".config")) / "quorvel" / "user.key";
}

Result<std::string> EncryptDPAPI(std::string_view data) {
  if (data.empty()) return std::string();
  auto key = loadOrCreateKey();
  if (!key) return wrap("CryptProtectData failed", key.error());
  auto sealed = crypto::EncryptAESGCM(data, *key);
  // Wiped before the result is checked, so the failure path clears this copy too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return wrap("CryptProtectData failed", sealed.error());
  auto raw = base64::decode(*sealed);
  if (!raw) return wrap("CryptProtectData failed", raw.error());
  return raw;
}

Result<std::string> DecryptDPAPI(std::string_view data) {
  if (data.empty()) return std::string();
  auto key = readKey();
  if (!key) return wrap("CryptUnprotectData failed", key.error());
  auto plain = crypto::DecryptAESGCM(base64::encode(data), *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) return wrap("CryptUnprotectData failed", plain.error());
  return plain;
}

}  // namespace quorvel
