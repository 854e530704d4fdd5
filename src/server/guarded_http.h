// cpp-httplib's server with our own connection loop, so the limits on a connection depend
// on whether it has proven the session token:
//
//   | limit                              | before the token is proven | after          |
//   | request line + headers arrive in   | headDeadline in all        | readTimeout per read |
//   | idle wait for the next request     | idleUnproven               | idleProven     |
//
// A local process that opens connections and sends half a request, or nothing, holds a
// thread for at most a couple of seconds. Idle waits block in poll() instead of the
// library's 10 ms polling loop and end at once when the server stops.
//
// Connection::current() is the connection served on the calling thread: request handlers
// (which run on that thread) mark it proven or ask for it to be closed after the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <httplib.h>

namespace quorvel::server {

struct ConnectionLimits {
  std::chrono::milliseconds headDeadline{2000};
  std::chrono::milliseconds idleUnproven{2000};
  std::chrono::milliseconds idleProven{5000};
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  std::size_t maxRequestsPerConnection = 100000;
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection served on this thread, or null outside a request handler.
  static Connection* current();

  bool proven() const { return proven_; }
  void markProven() { proven_ = true; }
  // No further request is read; unread request bytes are drained briefly before the close,
  // so the client sees the answer instead of a reset.
  void closeAfterResponse() { close_ = true; }
  bool closing() const { return close_; }

 private:
  friend class GuardedServer;
  friend class DeadlineStream;
  bool proven_ = false;
  bool close_ = false;
  std::optional<Clock::time_point> headDeadline;
};

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});
  ~GuardedServer() override;

  // Wakes every idle connection so it ends; call before stop().
  void wakeIdle();
  // The library listens with a backlog of 5: a burst of connections (a page opening many
  // tiles at once, or a local flood) then waits a second per overflow for the SYN retry.
  // Call after binding.
  void widenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  int wakeFds_[2] = {-1, -1};  // a pipe: readable once wakeIdle() ran
};

}  // namespace quorvel::server
