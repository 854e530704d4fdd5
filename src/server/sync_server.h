// The LAN sync server for a companion device: "/api/sync" (GET hands out the catalogue,
// POST merges the peer's, services/sync_merge.h) and "/api/media/" (the attached files),
// on all IPv4 interfaces, every request behind the bearer password. The password lives
// only in the running server; it is never stored or logged.
//
// The port is bound before Start answers, so a taken port is an error naming it rather
// than an address that never works. A POST body is bounded; past the bound nothing is
// merged. Media files are served only when their real location (links resolved) lies
// inside the media folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/sync_control.h"

namespace quorvel::server {

struct SyncServerOptions {
  std::filesystem::path dataDir;  // media files are below dataDir/media
  std::string host = "0.0.0.0";
  std::function<int()> port;            // null: the configured sync port, read at every start
  std::function<std::string()> localIP;  // null: GetLocalIP
  size_t maxBodyBytes = size_t{64} * 1024 * 1024;
};

// The address handed out, from the interface addresses in the system's order (IPv4 texts,
// IPv4-in-IPv6 already unwrapped): the first that is not loopback, link-local
// ("169.254.") or the host-only network of a virtual machine ("192.168.56."), else
// "127.0.0.1".
std::string pickLocalIP(const std::vector<std::string>& ipv4InOrder);
std::string GetLocalIP();

// "Bearer " + password against the header value, in time independent of where they differ.
bool bearerMatches(std::string_view header, std::string_view password);

class SyncServerService final : public app::SyncControl {
 public:
  explicit SyncServerService(SyncServerOptions options);
  ~SyncServerService() override;

  Result<std::string> Start(const std::string& password) override;
  void Stop() override;
  bool IsStarted() override;
  std::string SyncURL() override;
  nlohmann::json LastSync() override;

  // The port bound by the running server (0 when stopped).
  int boundPort();

 private:
  struct Running;
  SyncServerOptions options_;
  std::mutex lifecycleMu_;  // one Start or Stop at a time
  std::mutex syncMu_;       // guards the fields below
  std::unique_ptr<Running> running_;
  bool isStarted_ = false;
  std::string syncURL_;
  int port_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<std::mutex> lastMu_ = std::make_shared<std::mutex>();
  std::shared_ptr<nlohmann::json> last_ = std::make_shared<nlohmann::json>();
};

}  // namespace quorvel::server
