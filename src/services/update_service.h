// Self-update: check the version file, download the offered program file beside the
// running one (streamed to disk and to SHA-256, never held in memory), verify its hash and
// Ed25519 signature, and hand the swap to a detached script.
//
// Files beside the program: "Quorvel_update" (the download, removed when it fails),
// the program plus ".bak" during the swap, "quorvel_update.sh" (the swap script).
// Events: "update:progress" {loaded, total, percent} at most every 250 ms and once at
// the end; "update:ready" with the offered version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/http_client.h"
#include "platform/core/signature.h"
#include "services/update_manifest.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

struct UpdateInfo {
  bool available = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string releaseDate;
  std::optional<std::vector<std::string>> changelog;  // null when there are none
  std::int64_t sizeBytes = 0;
  std::string error;  // empty on success, else the German message
};

nlohmann::json toJson(const UpdateInfo& info);

// The address that submitting the page's confirmation form (a file host's "download
// anyway" page) would request, or empty when it has no form with a non-empty hidden id.
std::string driveBestaetigungsURL(std::string_view page);

struct UpdateServiceOptions {
  std::shared_ptr<http::Client> client;      // null: a service client with 30 minutes
  std::filesystem::path programPath;         // empty: the running program
  std::int64_t maxDownloadBytes = 209715200;  // 200 MiB; larger downloads are refused
  std::function<std::string()> manifestURL;  // null: the configured address
  // Runs on a background thread 400 ms after ApplyUpdate started the swap (the page gets
  // its answer first) and must end the program: the shell's stop path, handed in by the
  // caller. Null: the process exits at once with status 0.
  std::function<void()> quit;
};

class UpdateService {
 public:
  explicit UpdateService(UpdateServiceOptions options = {});

  void SetContext(WindowContextPtr ctx);

  UpdateInfo CheckForUpdate();
  Status DownloadUpdate();
  bool IsUpdateReady();
  Status ApplyUpdate();

 private:
  struct Target;
  Result<std::filesystem::path> programPath() const;
  Result<std::filesystem::path> ladeDatei(const update::UpdateManifest& manifest,
                                          std::optional<std::filesystem::path>& target);
  // The file's class against the trusted key, then the verdict on it.
  Result<signature::Class> signaturVon(const std::filesystem::path& file, const std::string& signature);
  Status pruefeSignatur(const Result<signature::Class>& klasse);
  void emit(std::string_view event, const nlohmann::json& payload);

  UpdateServiceOptions options_;
  std::mutex mu_;  // guards ctx_, manifest_, readyFile_, downloading_
  WindowContextPtr ctx_;
  std::optional<update::UpdateManifest> manifest_;
  std::filesystem::path readyFile_;
  bool downloading_ = false;
};

}  // namespace quorvel
