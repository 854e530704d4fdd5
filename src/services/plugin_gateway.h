// The one way plug-ins reach the catalogue, the network and the candidate store. Each
// plug-in (named by its script file name) holds one session with a random token, an
// enabled flag and its permissions; a request names a token, a method and a parameter
// map. There is one gateway per process and it is never rebuilt, so sessions and tokens
// outlive plug-in reloads.
#pragma once

#include <filesystem>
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
#include "services/plugin_candidate_store.h"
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
  std::filesystem::path dataDir;  // of osint_store.db; empty: the data folder
  // The secure random source (RAND_bytes' contract: 1 on success); tests make it fail.
  std::function<int(unsigned char* buf, int len)> randomBytes;
};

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

  PluginCandidateStore& candidateStore() { return *candidates_; }

 private:
  // The method table: name, whether write permission is needed, handler.
  using Handler = Result<nlohmann::json> (PluginApiGateway::*)(const nlohmann::json& params);
  struct Method {
    std::string_view name;
    bool write;
    Handler run;
  };
  static const std::vector<Method>& methods();

  Result<nlohmann::json> spotsGet(const nlohmann::json& params);
  Result<nlohmann::json> spotsList(const nlohmann::json& params);
  Result<nlohmann::json> networkGet(const nlohmann::json& params);
  Result<nlohmann::json> networkPost(const nlohmann::json& params);
  Result<nlohmann::json> candidatesList(const nlohmann::json& params);
  Result<nlohmann::json> spotsCreate(const nlohmann::json& params);
  Result<nlohmann::json> candidatesClear(const nlohmann::json& params);
  Result<nlohmann::json> candidatesInsert(const nlohmann::json& params);
  Result<nlohmann::json> candidatesUninstall(const nlohmann::json& params);
  Result<nlohmann::json> candidatesImport(const nlohmann::json& params);
  Result<nlohmann::json> fetch(const nlohmann::json& params, bool post);

  mutable std::shared_mutex sessionsMu_;
  std::map<std::string, PluginSession> sessions_;  // by token
  PluginGatewayDeps deps_;
  std::mutex dialogMu_;  // guards deps_.openFile
  std::unique_ptr<PluginCandidateStore> candidates_;
  std::unique_ptr<http::Client> client_;
};

// 16 bytes from the secure random source (empty: RAND_bytes) as 32 lowercase hex
// characters; an error when the source fails (no fallback token).
Result<std::string> GenerateSecureToken(const std::function<int(unsigned char*, int)>& randomBytes = {});

// The process-wide gateway (made on first use).
PluginApiGateway& pluginGateway();

}  // namespace quorvel::services
