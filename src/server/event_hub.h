// Backend events to every listening page, as Server-Sent Events. The hub is the window
// context the services receive; each open /bridge/events stream is one Listener.
//
// Wire form per event: "event: NAME\ndata: JSON\n\n" (JSON on one line). A slow listener
// keeps at most kMaxQueued events; older ones are dropped so it cannot grow memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/window_context.h"

namespace quorvel::server {

class EventHub final : public WindowContext {
 public:
  static constexpr size_t kMaxQueued = 1000;

  class Listener {
   public:
    // The next frame(s) to write, waiting at most `wait`. Empty text on time-out;
    // nullopt once the hub is closed.
    std::optional<std::string> next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    std::mutex mu_;  // guards queue_ and closed_
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override;

  // A new listener. With `limit` listeners already open, the oldest one is ended first:
  // a page that reloads is never refused, and no one can hold more than `limit` streams.
  std::shared_ptr<Listener> subscribe(size_t limit = SIZE_MAX);
  void unsubscribe(const std::shared_ptr<Listener>& l);
  size_t listenerCount();
  // Ends every stream (at shutdown); later subscribers are closed at once.
  void close();

  static std::string frame(std::string_view event, const nlohmann::json& payload);

 private:
  std::mutex mu_;  // guards listeners_ and closed_
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool closed_ = false;
};

}  // namespace quorvel::server
