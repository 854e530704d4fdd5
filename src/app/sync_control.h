// The LAN sync server as the facade sees it. The facade links no HTTP server, so the
// server library implements this and the program entry hands it in (AppOptions::sync).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::app {

class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // Binds the sync port and serves; the address to enter on the companion device.
  virtual Result<std::string> Start(const std::string& password) = 0;
  virtual void Stop() = 0;
  virtual bool IsStarted() = 0;
  // The address while started, else empty.
  virtual std::string SyncURL() = 0;
  // What the last exchange did: {"at", "kind" ("get" or "post"), "sent", "received",
  // "stored", "kept_local", "skipped_deleted", "deleted", "errors"}; null before any.
  virtual nlohmann::json LastSync() = 0;
};

}  // namespace quorvel::app
