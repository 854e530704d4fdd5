/*
 * Serves each accepted socket through one loop: wait for a request, let the library parse and
 * answer it, then decide whether another may follow. A Connection and a DeadlineStream live on
 * that loop's stack. Handlers reach the Connection through a thread-local pointer, and the flags
 * they set come back as longer waits or an early close. The stream keeps bytes read ahead between
 * requests, so the loop asks it before polling the socket. A pipe watched by all loops ends their
 * idle waits when the server stops.
 */
#include "server/guarded_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

namespace quorvel::server {
namespace {

using Clock = Connection::Clock;
using std::chrono::milliseconds;

thread_local Connection* tlConnection = nullptr;

// Rounds down, so less than a millisecond counts as 0, which makes poll() return at once. The cap
// of 1 << 30 keeps the cast to int in range.
int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on fd for at most `ms`; false on time-out or error.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ipAndPort(const sockaddr_storage& addr, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

}  // namespace

Connection* Connection::current() { return tlConnection; }

// One stream per connection (the library makes one per request and so loses bytes a
// client pipelined): buffered reads under the connection's deadline, plain writes.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, Connection& conn, const ConnectionLimits& limits) : fd_(fd), conn_(conn), limits_(limits) {}

  // Milliseconds the next read may wait: the per-read limit, cut by the head deadline.
  int readWait() const {
    int wait = static_cast<int>(limits_.readTimeout.count());
    // Once a handler marks the connection proven, the head deadline stops counting even for the
    // request in progress, so a long body is bound only by the wait per read. Unproven, with 300
    // ms left and a readTimeout of 5000, the wait is 300.
    if (!conn_.proven_ && conn_.headDeadline) wait = std::min(wait, msLeft(*conn_.headDeadline));
    return wait;
  }

  bool is_readable() const override { return off_ < len_ || waitFor(fd_, POLLIN, readWait()); }

  bool is_writable() const override {
    if (!waitFor(fd_, POLLOUT, static_cast<int>(limits_.writeTimeout.count()))) return false;
    // A peer that closed its end shows as readable with nothing to read.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    // Peeking leaves the byte for the next read. Only 0 means closed; -1 still counts as writable.
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::copy_n(buf_ + off_, n, ptr);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!waitFor(fd_, POLLIN, readWait())) return -1;
    // The buffer is empty here, so a large read may go straight to the caller without upsetting
    // the byte order.
    if (size >= sizeof buf_) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_, sizeof buf_);
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    // With size 1 and 300 bytes received, one byte goes out now, and off_ = 1, len_ = 300 leave
    // 299 for later calls.
    off_ = std::min(size, len_);
    std::copy_n(buf_, off_, ptr);
    return static_cast<ssize_t>(off_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(fd_, POLLOUT, static_cast<int>(limits_.writeTimeout.count()))) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ipAndPort(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ipAndPort(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

  bool hasBuffered() const { return off_ < len_; }

 private:
  ssize_t recvSome(char* into, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int fd_;
  Connection& conn_;
  const ConnectionLimits& limits_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

GuardedServer::~GuardedServer() {
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void GuardedServer::wakeIdle() {
  if (wakeFds_[1] >= 0) {
    char c = 1;
    // Nothing reads this byte back, so one write keeps the pipe readable for every poller. The
    // pipe is non-blocking, so a repeated call cannot hang.
    [[maybe_unused]] auto n = ::write(wakeFds_[1], &c, 1);
  }
}

void GuardedServer::widenBacklog() {
  // Linux takes a second listen() on a listening socket as a new backlog.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  Connection conn;
  DeadlineStream strm(sock, conn, limits_);
  tlConnection = &conn;
  bool ok = false;
  for (size_t left = limits_.maxRequestsPerConnection; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!strm.hasBuffered()) {
      // Wait for the next request, or the stop signal (the pipe stays readable once woken).
      milliseconds idle = conn.proven_ ? limits_.idleProven : limits_.idleUnproven;
      pollfd p[2] = {{sock, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      int n;
      do {
        n = ::poll(p, wakeFds_[0] >= 0 ? 2 : 1, static_cast<int>(idle.count()));
      } while (n < 0 && errno == EINTR);
      // A stop wins over a request that arrived at the same moment. Hang-up and error go on, and
      // the next read reports them.
      if (n <= 0 || (p[1].revents & POLLIN) || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
    }
    // The clock starts when the first bytes are there, not at accept: by the defaults a client
    // that sends its first byte after 1900 ms has until 3900 ms.
    conn.headDeadline = conn.proven_ ? std::nullopt : std::optional(Clock::now() + limits_.headDeadline);
    bool closed = false;
    ok = process_request(strm, left == 1, closed, nullptr);
    if (!ok || closed || conn.close_) break;
  }
  // conn is a local and the thread may serve other sockets later, so the pointer must not outlive
  // this loop.
  tlConnection = nullptr;
  if (conn.close_) {
    // Unread request bytes would turn the close into a reset that can swallow the answer.
    ::shutdown(sock, SHUT_WR);
    auto until = Clock::now() + milliseconds(200);
    char sink[16384];
    size_t drained = 0;
    // Ends at the peer's close, after 200 ms in all, or once 4 MiB are read, whichever comes
    // first.
    while (drained < (size_t{4} << 20) && waitFor(sock, POLLIN, msLeft(until))) {
      ssize_t n = ::recv(sock, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace quorvel::server
