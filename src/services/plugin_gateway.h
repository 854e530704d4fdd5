// The one way plug-ins reach the catalogue, the network and the candidate store. Each
// plug-in (named by its script file name) holds one session with a random token, an
// enabled flag and its permissions; a request names a token, a method and a parameter
// map. There is one gateway per process and it is never rebuilt, so sessions and tokens
// outlive plug-in reloads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.h"
#include "services/net_guard.h"
#include "util/error.h"

namespace quorvel::services {

struct PluginSession {
  std::string name;
  std::string token;
  bool enabled = true;
  std::vector<std::string> permissions;
};

inline constexpr std::size_t kPluginNetworkMaxBody = 16u << 20;

// What the gateway needs from the rest of the backend; empty members are filled with the
// real ones (spot store, guarded HTTP client, candidate store, no dialog).
struct PluginGatewayDeps {
  std::function<Result<int64_t>(const Spot&)> createSpot;
  std::function<Result<std::optional<Spot>>(int64_t)> getSpot;
  std::function<Result<std::vector<Spot>>()> listSpots;
  GuardPolicy guard;  // tests stand a loopback server in for a public host
  // The open-file dialog: a path, or empty when the user cancelled.
  std::function<Result<std::string>(const std::string& title)> openFile;
};

class PluginCandidateStore;

class PluginApiGateway {  // one per process, never rebuilt
 public:
  explicit PluginApiGateway(PluginGatewayDeps deps = {});
  ~PluginApiGateway();
  PluginApiGateway(const PluginApiGateway&) = delete;
  PluginApiGateway& operator=(const PluginApiGateway&) = delete;

  // Fails when the random source fails: no session is made and the plug-in is not loaded.
  Result<std::string> RegisterSession(const std::string& name, const std::vector<std::string>& permissions);
  Result<std::string> TokenForPlugin(const std::string& name) const;
  Result<PluginSession> VerifyToken(const std::string& token) const;
  void TogglePlugin(const std::string& name, bool enabled);
  std::vector<std::string> GetPluginPermissions(const std::string& name) const;
  bool IsEnabledSession(const std::string& name) const;  // TokenForPlugin + VerifyToken enabled
  Result<nlohmann::json> Request(const std::string& token, const std::string& method, const nlohmann::json& params);

  // The dialog arrives once the shell exists (after the gateway was made).
  void setOpenFileDialog(std::function<Result<std::string>(const std::string& title)> openFile);

 private:
  Result<nlohmann::json> runRead(const std::string& method, const nlohmann::json& params);
  Result<nlohmann::json> runWrite(const std::string& method, const nlohmann::json& params);
  Result<nlohmann::json> networkGet(const nlohmann::json& params);
  Result<nlohmann::json> networkPost(const nlohmann::json& params);
  PluginCandidateStore& candidates();

  mutable std::shared_mutex sessionsMu_;
  std::map<std::string, PluginSession> sessions_;  // by token
  PluginGatewayDeps deps_;
  std::mutex dialogMu_;
  std::unique_ptr<PluginCandidateStore> candidates_;
};

// 16 bytes from the system's secure random source as 32 lowercase hex characters; an
// error when the source fails (no fallback token).
Result<std::string> GenerateSecureToken();

// The process-wide gateway (made on first use).
PluginApiGateway& pluginGateway();

}  // namespace quorvel::services
