#include "services/security_service.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <stop_token>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/spots_repo.h"
#include "logger/logger.h"
#include "platform/core/user_key.h"
#include "services/catalogue_conversion.h"
#include "util/base64.h"
#include "util/numfmt.h"
#include "util/pbkdf2.h"

namespace quorvel {
namespace {

// Appended to the salt to keep the two derivations apart. Never change them: data
// protected with them could not be opened again.
constexpr std::string_view kVerificationLabel = "quorvel:lock:password-verifier:v01";
constexpr std::string_view kKeyLabel = "quorvel:lock:catalogue-key:v01";
static_assert(kVerificationLabel.size() == 34);
static_assert(kKeyLabel.size() == 30);

constexpr int kIterations = 210000;

std::string derive(const std::string& password, const std::string& salt, std::string_view label) {
  std::string saltInput = salt;
  saltInput.append(label);
  return pbkdf2::hmacSha256(password, saltInput, kIterations, 32);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Lengths differ: unequal at once; otherwise every byte pair counts before the verdict.
bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

std::string serialise(const SecuritySettings& s) {
  std::string out = "{\n";
  out += "  \"is_lock_enabled\": " + std::string(s.IsLockEnabled ? "true" : "false") + ",\n";
  out += "  \"password_hash_dpapi\": " + jsonText(s.PasswordHashDPAPI) + ",\n";
  out += "  \"salt\": " + jsonText(s.Salt) + ",\n";
  out += "  \"window_size\": " + jsonText(s.WindowSize) + ",\n";
  out += "  \"clipboard_monitor_enabled\": " + std::string(s.ClipboardMonitorEnabled ? "true" : "false") + ",\n";
  out += "  \"home_label\": " + jsonText(s.HomeLabel) + ",\n";
  out += "  \"home_lat\": " + numfmt::shortest(s.HomeLat) + ",\n";
  out += "  \"home_lon\": " + numfmt::shortest(s.HomeLon);
  if (!s.TileBaseURL.empty()) out += ",\n  \"tile_base_url\": " + jsonText(s.TileBaseURL);
  out += "\n}";
  return out;
}

template <class T>
void readKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

std::string timestampForName() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &t);
  return buf;
}

Status writeAtomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failf("mkdir {}: {}", path.parent_path().string(), ec.message());
  ::chmod(path.parent_path().c_str(), 0755);
  const auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failf("open {}: {}", tmp.string(), std::strerror(errno));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return failf("write {}: {}", tmp.string(), std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failf("sync {}: {}", tmp.string(), std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failf("rename {}: {}", path.string(), std::strerror(e));
  }
  // Make the rename itself durable.
  int dirFd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace

void to_json(nlohmann::json& j, const SecuritySettings& s) { j = nlohmann::json::parse(serialise(s)); }

void to_json(nlohmann::json& j, const HomeLocation& h) {
  j = nlohmann::json{{"label", h.Label}, {"lat", h.Lat}, {"lon", h.Lon}, {"is_set", h.IsSet}};
}

SecurityService::SecurityService(std::filesystem::path settingsPath)
    : settingsPath_(settingsPath.empty() ? db::dataDir() / "settings.json" : std::move(settingsPath)) {
  loadSettings();
}

void SecurityService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(lockMu_);
  ctx_ = std::move(ctx);
}

void SecurityService::loadSettings() {
  std::lock_guard lock(lockMu_);
  settings_ = SecuritySettings{};
  std::error_code ec;
  if (!std::filesystem::exists(settingsPath_, ec) && !ec) {
    if (auto r = saveSettingsLocked(); !r) log::warn("settings file could not be written", {{"err", r.error().message}});
    isAppLocked_ = false;
    return;
  }
  std::ifstream in(settingsPath_, std::ios::binary);
  if (!in) {
    log::warn("settings file could not be read, using defaults",
              {{"path", settingsPath_.string()}, {"err", std::strerror(errno)}});
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SecuritySettings parsed;
  parsed.WindowSize.clear();
  bool ok = false;
  std::string why;
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_object() || j.is_null()) {
      if (j.is_object()) {
        readKey(j, "is_lock_enabled", parsed.IsLockEnabled);
        readKey(j, "password_hash_dpapi", parsed.PasswordHashDPAPI);
        readKey(j, "salt", parsed.Salt);
        readKey(j, "window_size", parsed.WindowSize);
        readKey(j, "clipboard_monitor_enabled", parsed.ClipboardMonitorEnabled);
        readKey(j, "home_label", parsed.HomeLabel);
        readKey(j, "home_lat", parsed.HomeLat);
        readKey(j, "home_lon", parsed.HomeLon);
        // Optional and hand-editable: a value of the wrong type must not discard the lock data.
        if (auto it = j.find("tile_base_url"); it != j.end() && it->is_string()) parsed.TileBaseURL = it->get<std::string>();
      }
      ok = true;
    } else {
      why = "not a JSON object";
    }
  } catch (const nlohmann::json::exception& e) {
    why = e.what();
  }
  if (!ok) {
    // Keep the damaged file aside: it may hold a lock's salt and sealed hash that the
    // next write of the defaults would otherwise destroy.
    auto aside = settingsPath_;
    aside += ".damaged-" + timestampForName();
    std::error_code copyEc;
    std::filesystem::copy_file(settingsPath_, aside, std::filesystem::copy_options::overwrite_existing, copyEc);
    log::warn("settings file is damaged, using defaults",
              {{"path", settingsPath_.string()}, {"kept_as", copyEc ? std::string() : aside.string()}, {"err", why}});
    return;
  }
  if (parsed.WindowSize.empty()) parsed.WindowSize = "default";
  settings_ = std::move(parsed);
  isAppLocked_ = settings_.IsLockEnabled;
  crypto::setEncryptionEnabled(false);
}

Status SecurityService::saveSettingsLocked() { return writeAtomically(settingsPath_, serialise(settings_)); }

std::string SecurityService::GetWindowSize() {
  std::lock_guard lock(lockMu_);
  return settings_.WindowSize.empty() ? "default" : settings_.WindowSize;
}

void SecurityService::SetWindowSize(const std::string& size) {
  std::lock_guard lock(lockMu_);
  settings_.WindowSize = size;
  if (auto r = saveSettingsLocked(); !r) log::warn("settings file could not be written", {{"err", r.error().message}});
}

bool SecurityService::IsClipboardMonitorEnabled() {
  std::lock_guard lock(lockMu_);
  return settings_.ClipboardMonitorEnabled;
}

void SecurityService::SetClipboardMonitorEnabled(bool on) {
  std::lock_guard lock(lockMu_);
  settings_.ClipboardMonitorEnabled = on;
  if (auto r = saveSettingsLocked(); !r) log::warn("settings file could not be written", {{"err", r.error().message}});
}

HomeLocation SecurityService::GetHomeLocation() {
  std::lock_guard lock(lockMu_);
  return HomeLocation{settings_.HomeLabel, settings_.HomeLat, settings_.HomeLon,
                      settings_.HomeLat != 0 || settings_.HomeLon != 0};
}

void SecurityService::SetHomeLocation(const std::string& label, double lat, double lon) {
  std::lock_guard lock(lockMu_);
  settings_.HomeLabel = label;
  settings_.HomeLat = lat;
  settings_.HomeLon = lon;
  if (auto r = saveSettingsLocked(); !r) log::warn("settings file could not be written", {{"err", r.error().message}});
}

std::string SecurityService::GetTileBaseURL() {
  std::lock_guard lock(lockMu_);
  return settings_.TileBaseURL;
}

Status SecurityService::SetTileBaseURL(const std::string& url) {
  std::lock_guard lock(lockMu_);
  settings_.TileBaseURL = url;
  return saveSettingsLocked();
}

SecuritySettings SecurityService::settingsForTesting() {
  std::lock_guard lock(lockMu_);
  return settings_;
}

bool SecurityService::IsAppLocked() {
  std::lock_guard lock(lockMu_);
  return isAppLocked_;
}

bool SecurityService::IsLockEnabled() {
  std::lock_guard lock(lockMu_);
  return settings_.IsLockEnabled;
}

std::string SecurityService::hashPassword(const std::string& password, const std::string& salt) {
  std::string raw = derive(password, salt, kVerificationLabel);
  std::string out = hex(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

std::string SecurityService::deriveKey(const std::string& password, const std::string& salt) {
  return derive(password, salt, kKeyLabel);
}

std::pair<std::string, std::string> SecurityService::hashAndKey(const std::string& password,
                                                                const std::string& salt) {
  // Two independent derivations of 210,000 rounds each: on two cores the lock screen
  // waits for one instead of two.
  std::future<std::string> key;
  try {
    key = std::async(std::launch::async, [&] { return deriveKey(password, salt); });
  } catch (const std::system_error&) {
    std::string hash = hashPassword(password, salt);
    return {std::move(hash), deriveKey(password, salt)};
  }
  std::string hash = hashPassword(password, salt);
  return {std::move(hash), key.get()};
}

Result<bool> SecurityService::UnlockApp(const std::string& password) {
  std::lock_guard serial(conversionMu_);
  // While the key is derived the list the page reads first is read ahead, its sealed values
  // left for the key to open. Having seen every spot, that read also tells whether an
  // earlier conversion was cut short, which otherwise takes a scan of its own (a tenth of
  // a second at 50,000 spots); the research rows are looked at apart.
  std::future<Result<bool>> unfinished;
  std::stop_source stopAhead;
  {
    std::lock_guard lock(lockMu_);
    if (!settings_.IsLockEnabled) {
      isAppLocked_ = false;
      return true;
    }
    auto sealed = base64::decode(settings_.PasswordHashDPAPI);
    if (!sealed) return wrap("failed to decode dpapi password base64", sealed.error());
    auto stored = DecryptDPAPI(*sealed);
    if (!stored) return wrap("failed to decrypt password hash with DPAPI", stored.error());
    // Read before the threads below take the store for their scans.
    const auto sample = conversion::sealedSample();
    try {
      unfinished = std::async(std::launch::async, [stop = stopAhead.get_token()]() -> Result<bool> {
        auto sealed = spots::ReadListAhead(stop);
        if (stop.stop_requested()) return fail("the unlock was called off");
        if (!sealed) log::debug("the list was not read ahead", {{"err", sealed.error().message}});
        if (!sealed || !*sealed) return conversion::needed(conversion::Target::Encrypted);
        if (!**sealed) return true;
        return conversion::researchNeeded(conversion::Target::Encrypted);
      });
    } catch (const std::system_error&) {
    }
    // A sealed value opens only under the key it was sealed with (the cipher's tag checks
    // that), so a key that opens one of the catalogue's values answers for the password by
    // itself and the lock screen waits for one derivation instead of two. A key opening a
    // value someone planted opens nothing else. Without a sealed value, or when it does not
    // open, the stored verifier decides.
    std::string key = deriveKey(password, settings_.Salt);
    bool proven = false;
    if (sample) {
      auto plain = crypto::DecryptAESGCM(std::string_view(*sample).substr(crypto::kEncPrefix.size()), key);
      if (plain) {
        OPENSSL_cleanse(plain->data(), plain->size());
        proven = true;
      }
    }
    if (!proven) {
      std::string entered = hashPassword(password, settings_.Salt);
      proven = constantTimeEquals(entered, *stored);
      OPENSSL_cleanse(entered.data(), entered.size());
    }
    OPENSSL_cleanse(stored->data(), stored->size());
    if (!proven) {
      OPENSSL_cleanse(key.data(), key.size());
      stopAhead.request_stop();
      if (unfinished.valid()) unfinished.wait();
      spots::DropListAhead();
      return false;
    }
    crypto::setEncryptionKey(std::move(key));
    crypto::setEncryptionEnabled(true);
    isAppLocked_ = false;
  }
  // Without an answer (no thread, a failed look) the conversion looks for itself.
  auto left = unfinished.valid() ? unfinished.get() : Result<bool>(true);
  if (!left || *left) {
    // Rows read ahead hold values the conversion is about to rewrite.
    spots::DropListAhead();
    finishEncryption();
  }
  return true;
}

void SecurityService::finishEncryption() {
  // Plain values under an enabled lock are what an interrupted conversion (a crash between
  // saving the settings and committing, a full disk) or a write racing the switch leaves.
  if (!db::instance()) return;
  auto done = conversion::convert(conversion::Target::Encrypted, conversion::kEncryptMessages);
  if (!done) {
    log::warn("plain values could not be encrypted, retrying at the next unlock", {{"err", done.error().message}});
  } else if (done->spots + done->records > 0) {
    log::info("plain values encrypted", {{"spots", done->spots}, {"records", done->records}});
  }
}

void SecurityService::decryptStragglers() {
  // A write of another thread that took the key state before the switch turned off waits
  // for the conversion's transaction and then stores its values encrypted: turn them back
  // while the key is still in memory, since after it is cleared nobody could read them.
  if (!db::instance()) return;
  auto done = conversion::convert(conversion::Target::Plain, conversion::kDecryptMessages);
  if (!done) log::warn("encrypted values could not be turned back to plain", {{"err", done.error().message}});
}

Status SecurityService::EnableLock(const std::string& password) {
  std::lock_guard serial(conversionMu_);
  std::string salt, sealedText, key;
  {
    std::lock_guard lock(lockMu_);
    if (settings_.IsLockEnabled) return fail("lock is already enabled");

    unsigned char saltBytes[16];
    if (RAND_bytes(saltBytes, sizeof saltBytes) != 1) return fail("failed to generate secure salt: random source failed");
    salt = hex(std::string_view(reinterpret_cast<const char*>(saltBytes), sizeof saltBytes));

    auto derived = hashAndKey(password, salt);
    key = std::move(derived.second);
    auto sealed = EncryptDPAPI(derived.first);
    if (!sealed) {
      OPENSSL_cleanse(key.data(), key.size());
      return wrap("failed to encrypt password hash with DPAPI", sealed.error());
    }
    sealedText = base64::encode(*sealed);
  }
  crypto::setEncryptionKey(std::move(key));
  crypto::setEncryptionEnabled(true);

  // The settings are saved inside the conversion's transaction, after the last value is
  // converted and before the commit: a failure up to there leaves the lock off and the
  // catalogue plain; a crash between the two leaves the lock on over plain values, which
  // the next unlock encrypts. Never the reverse: without the salt and sealed hash on disk
  // nobody could derive the key again.
  bool saved = false;
  auto converted = conversion::convert(conversion::Target::Encrypted, conversion::kEncryptMessages, [&]() -> Status {
    std::lock_guard lock(lockMu_);
    SecuritySettings previous = settings_;
    settings_.IsLockEnabled = true;
    settings_.PasswordHashDPAPI = sealedText;
    settings_.Salt = salt;
    if (auto r = saveSettingsLocked(); !r) {
      settings_ = previous;
      return wrap("failed to save settings", r.error());
    }
    saved = true;
    isAppLocked_ = false;
    return {};
  });
  if (converted) return {};

  if (saved) {
    // The commit failed after the settings were saved: take them back.
    std::unique_lock lock(lockMu_);
    SecuritySettings enabled = settings_;
    settings_.IsLockEnabled = false;
    settings_.PasswordHashDPAPI.clear();
    settings_.Salt.clear();
    if (auto r = saveSettingsLocked(); !r) {
      // The file keeps the lock on: keep the key too, and encrypt what is still plain.
      settings_ = enabled;
      lock.unlock();
      log::warn("settings file could not be restored after a failed conversion", {{"err", r.error().message}});
      finishEncryption();
      return std::unexpected(converted.error());
    }
  }
  crypto::setEncryptionEnabled(false);
  decryptStragglers();
  crypto::clearEncryptionKey();
  return std::unexpected(converted.error());
}

Status SecurityService::DisableLock(const std::string& password) {
  std::lock_guard serial(conversionMu_);
  {
    std::lock_guard lock(lockMu_);
    if (!settings_.IsLockEnabled) return fail("lock is already disabled");
    auto sealed = base64::decode(settings_.PasswordHashDPAPI);
    if (!sealed) return wrap("failed to decode dpapi base64", sealed.error());
    auto stored = DecryptDPAPI(*sealed);
    if (!stored) return wrap("failed to decrypt hash with DPAPI", stored.error());
    bool equal = constantTimeEquals(hashPassword(password, settings_.Salt), *stored);
    if (!equal) return fail("ungueltiges passwort");
  }

  // Values first, settings second: a failure in between leaves the lock on over plain
  // values, which is encrypted again below or at the next unlock, never the lock off over
  // values whose key is gone.
  const bool wasEnabled = crypto::encryptionEnabled();
  crypto::setEncryptionEnabled(false);
  if (auto r = conversion::convert(conversion::Target::Plain, conversion::kDecryptMessages); !r) {
    crypto::setEncryptionEnabled(wasEnabled);
    return std::unexpected(r.error());
  }

  std::unique_lock lock(lockMu_);
  SecuritySettings previous = settings_;
  settings_.IsLockEnabled = false;
  settings_.PasswordHashDPAPI.clear();
  settings_.Salt.clear();
  if (auto r = saveSettingsLocked(); !r) {
    settings_ = previous;
    lock.unlock();
    crypto::setEncryptionEnabled(wasEnabled);
    if (wasEnabled) finishEncryption();
    return wrap("failed to save settings", r.error());
  }
  isAppLocked_ = false;
  lock.unlock();
  decryptStragglers();
  crypto::clearEncryptionKey();
  return {};
}

}  // namespace quorvel
