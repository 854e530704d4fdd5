// The security service: the settings file (settings.json in the data folder) and the
// password lock. lockMu guards the settings, isAppLocked and the file; the catalogue
// conversions of EnableLock/DisableLock run after it is released, on the caller's thread,
// one at a time under conversionMu.
//
// The lock never claims encryption over values whose key is lost, and says so as soon as
// it can when values are still plain: EnableLock saves the settings inside the
// conversion's transaction just before the commit, DisableLock only after its commit, and
// a successful UnlockApp encrypts whatever an interrupted conversion left plain.
// Lock order: conversionMu, then the database, then lockMu.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

struct SecuritySettings {
  bool IsLockEnabled = false;
  std::string PasswordHashDPAPI;  // sealed verification hash, Base64
  std::string Salt;               // 32 lowercase hex characters
  std::string WindowSize = "default";
  bool ClipboardMonitorEnabled = false;
  std::string HomeLabel;
  double HomeLat = 0;
  double HomeLon = 0;
  std::string TileBaseURL;  // tile server chosen by the user; empty: the default (written only when set)
};

struct HomeLocation {
  std::string Label;
  double Lat = 0;
  double Lon = 0;
  bool IsSet = false;
};

void to_json(nlohmann::json& j, const SecuritySettings& s);
void to_json(nlohmann::json& j, const HomeLocation& h);

class SecurityService {
 public:
  // Reads settings.json of the data folder at once (or settingsPath when given).
  explicit SecurityService(std::filesystem::path settingsPath = {});

  void SetContext(WindowContextPtr ctx);

  // Settings half.
  std::string GetWindowSize();
  void SetWindowSize(const std::string& size);
  bool IsClipboardMonitorEnabled();
  void SetClipboardMonitorEnabled(bool on);
  HomeLocation GetHomeLocation();
  void SetHomeLocation(const std::string& label, double lat, double lon);
  std::string GetTileBaseURL();
  // Stores the address as given (the caller checks it) and writes the file.
  Status SetTileBaseURL(const std::string& url);

  // Lock half.
  bool IsAppLocked();
  bool IsLockEnabled();
  Result<bool> UnlockApp(const std::string& password);
  Status EnableLock(const std::string& password);
  Status DisableLock(const std::string& password);

  // 64 lowercase hex characters of PBKDF2-HMAC-SHA-256(password, salt + verification label).
  static std::string hashPassword(const std::string& password, const std::string& salt);
  static std::string deriveKey(const std::string& password, const std::string& salt);
  // Both of the above, side by side on two threads where a second one can be had.
  static std::pair<std::string, std::string> hashAndKey(const std::string& password, const std::string& salt);

  SecuritySettings settingsForTesting();
  const std::filesystem::path& settingsPath() const { return settingsPath_; }

 private:
  void loadSettings();
  // Writes the whole file atomically; the error reaches internal callers.
  Status saveSettingsLocked();
  // Conversion helpers; the caller holds conversionMu_, not lockMu_. Failures are logged.
  void finishEncryption();
  void decryptStragglers();

  std::mutex conversionMu_;  // one conversion (enable, disable, unlock's catch-up) at a time
  std::mutex lockMu_;        // guards settings_, isAppLocked_, the file, ctx_
  WindowContextPtr ctx_;
  std::filesystem::path settingsPath_;
  SecuritySettings settings_;
  bool isAppLocked_ = false;
};

}  // namespace quorvel
