// A real HTTP server on a loopback address for tests of outbound requests (fake Nominatim,
// WMS and tile servers), and a window context that records the events it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "services/window_context.h"

namespace quorvel::testing {

// Register handlers on server() before start(); the destructor stops it and joins.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string host = "127.0.0.1", size_t threads = 32);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  void start();
  void stop();
  int port() const { return port_; }
  // "http://HOST:PORT"
  std::string url() const;

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Records every event; waitFor blocks until an event of that name has arrived.
class EventRecorder : public WindowContext {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override;

  std::vector<Event> events() const;
  std::vector<nlohmann::json> payloads(std::string_view name) const;
  size_t count(std::string_view name) const;
  // The first event of that name, waiting up to the time-out for it.
  std::optional<nlohmann::json> waitFor(std::string_view name,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace quorvel::testing
