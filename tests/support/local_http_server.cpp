/*
 * Runs an httplib server on its own thread and keeps a lock-protected list of emitted events. A
 * test binds and listens through start(), reads the chosen port through url(), and ends with
 * stop() or the destructor. On the recorder, emit() appends under the mutex and wakes waiters,
 * while the readers return copies, so their results stay valid after later events or a clear().
 */
#include "support/local_http_server.h"

#include <stdexcept>

namespace quorvel::testing {

LocalHttpServer::LocalHttpServer(std::string host, size_t threads) : host_(std::move(host)) {
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.set_keep_alive_max_count(100000);
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_timeout(1);  // stop() waits for idle keep-alive connections
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::start() {
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("cannot bind test server on " + host_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Polls for up to about a second (500 sleeps of 2 ms), because listening begins on the other
  // thread.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LocalHttpServer::stop() {
  // After a join the thread is no longer joinable, so the destructor may follow an explicit
  // stop().
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LocalHttpServer::url() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + host + ":" + std::to_string(port_);
}

void EventRecorder::emit(std::string_view event, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(event), payload});
  }
  cv_.notify_all();
}

std::vector<EventRecorder::Event> EventRecorder::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<nlohmann::json> EventRecorder::payloads(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

size_t EventRecorder::count(std::string_view name) const { return payloads(name).size(); }

std::optional<nlohmann::json> EventRecorder::waitFor(std::string_view name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  // The predicate is checked before sleeping, so an event recorded before the call returns at
  // once; a time-out leaves the result empty.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.name == name) {
        found = e.payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

void EventRecorder::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace quorvel::testing
