/*
 * Turns each event into one text frame and fans it out to a queue per listener, from which a
 * stream's reader pulls with next(). The hub's lock covers the listener list, each listener's own
 * lock its queue. Where both are needed the hub's is taken first; next() takes only the listener's
 * and gives it up while waiting, so an idle reader does not block emit().
 */
#include "server/event_hub.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvel::server {

std::string EventHub::frame(std::string_view event, const nlohmann::json& payload) {
  std::string out = "event: ";
  out.append(event).append("\ndata: ");
  // dump() never emits a raw line break, so the payload stays one data line.
  out.append(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).append("\n\n");
  return out;
}

void EventHub::emit(std::string_view event, const nlohmann::json& payload) {
  std::string f = frame(event, payload);
  std::lock_guard lock(mu_);
  for (auto& l : listeners_) {
    std::lock_guard ll(l->mu_);
    if (l->queue_.size() >= kMaxQueued) l->queue_.pop_front();
    l->queue_.push_back(f);
    l->cv_.notify_one();
  }
}

std::shared_ptr<EventHub::Listener> EventHub::subscribe(size_t limit) {
  auto l = std::make_shared<Listener>();
  std::lock_guard lock(mu_);
  if (closed_) {
    l->closed_ = true;
    return l;
  }
  // With limit 2 and 2 open, one goes and the newcomer makes 2 again; limit 0 empties the list but
  // still admits the newcomer.
  while (!listeners_.empty() && listeners_.size() >= limit) {
    auto& oldest = listeners_.front();
    {
      // Released before the erase, which may destroy the listener and its mutex.
      std::lock_guard ll(oldest->mu_);
      oldest->closed_ = true;
      oldest->cv_.notify_all();
    }
    listeners_.erase(listeners_.begin());
  }
  listeners_.push_back(l);
  return l;
}

void EventHub::unsubscribe(const std::shared_ptr<Listener>& l) {
  std::lock_guard lock(mu_);
  std::erase(listeners_, l);
}

size_t EventHub::listenerCount() {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

void EventHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& l : listeners_) {
    std::lock_guard ll(l->mu_);
    l->closed_ = true;
    l->cv_.notify_all();
  }
  listeners_.clear();
}

std::optional<std::string> EventHub::Listener::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  // Queued frames come before the closed flag, so events sent just before close() still arrive.
  if (!queue_.empty()) {
    std::string out;
    while (!queue_.empty()) {
      out += queue_.front();
      queue_.pop_front();
    }
    return out;
  }
  if (closed_) return std::nullopt;
  return std::string();
}

}  // namespace quorvel::server
