// The UI server of the real program (browser mode) under hostile local load:
//   1. A bridge call's latency alone, then while 100 event streams, 100 idle connections
//      and 100 half-sent requests without a token are held open (closed ones are opened
//      again at once, as a persistent attacker would).
//   2. The program's resident memory before and after 200 calls with a large string
//      argument and 200 large bodies that are not JSON, and after a few idle seconds.
// QUORVEL_BENCH_BIN chooses the program (default build/quorvel), so an older build can be
// measured beside the current one. Prints one line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "launched_program.h"

// Launches the chosen program once and measures it from outside, over loopback sockets and /proc.
// main passes the port and pid from launchProgram to stallFigures and then to memoryFigures, so
// the memory readings are of a process that has already served the latency calls. Latency goes
// through sample and timedCall, which open a new connection per call, while Holder threads keep
// their own sockets open and share just atomics with the main thread. The server is started with
// kToken and callRequest sends the same value, so the two must stay equal.
extern char** environ;

namespace fs = std::filesystem;
using quorvel::bench::Clock;
using quorvel::bench::ms;
using quorvel::bench::LaunchedProgram;
using quorvel::bench::launchProgram;
using quorvel::bench::stopProgram;

namespace {

const std::string kToken(64, 'c');

// Gives a blocking socket that the caller must close, or -1 with nothing left open. TCP_NODELAY
// turns off Nagle's algorithm, which could hold back a small write and distort the timings.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A send may take just part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// write to a closed connection into a false result instead of a SIGPIPE that would end the
// benchmark.
bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of one HTTP answer with Content-Length, or `limit` passes.
std::string readAnswer(int fd, std::chrono::milliseconds limit) {
  std::string in;
  auto until = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    // The answer is complete at head + 4 + Content-Length bytes: with the blank line found at 120
    // and a length of 30, that is 154. Without that header the loop runs until the peer closes or
    // time is up. A partial answer is returned like a whole one, so callers must judge the text.
    auto head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::smatch m;
      std::string h = in.substr(0, head);
      static const std::regex len("Content-Length: ([0-9]+)", std::regex::icase);
      if (std::regex_search(h, m, len) && in.size() >= head + 4 + std::stoul(m[1].str())) return in;
    }
    // The wait is worked out anew from the fixed deadline, so an answer that trickles in cannot
    // stretch the limit.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return in;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return in;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string callRequest(int port, const std::string& body) {
  return "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Quorvel-Token: " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One bridge call on a fresh connection: milliseconds until the whole answer, or -1.
double timedCall(int port, std::chrono::milliseconds limit) {
  auto t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  std::string answer;
  if (sendAll(fd, callRequest(port, R"({"method":"GetAppVersion","args":[]})"))) answer = readAnswer(fd, limit);
  ::close(fd);
  // Error answers and cut-off ones lack the version string and count as failures, and so does a
  // program that reports another version.
  if (answer.find("1.3.2") == std::string::npos) return -1;
  return ms(Clock::now() - t0);
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The label is six characters long; atol then skips the blanks and stops at the unit. A
    // process without this line, or one that is gone, gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}


struct Figures {
  double p50 = 0, p95 = 0, max = 0;
  int failed = 0;
};

// `count` calls, each given up after 10 s (counted as failed); at most two minutes in all.
Figures sample(int port, int count) {
  std::vector<double> v;
  Figures f;
  auto until = Clock::now() + std::chrono::minutes(2);
  // The two-minute limit is tested before a call starts, so the last call still runs to its end,
  // and calls not reached are not counted as failed.
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    double t = timedCall(port, std::chrono::seconds(10));
    if (t < 0) {
      ++f.failed;
    } else {
      v.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With no successful call the percentiles stay 0 and `failed` tells the story.
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  // Both are indexes into the sorted times: 100 values give v[50] and v[95], a single value gives
  // v[0] for both.
  f.p50 = v[v.size() / 2];
  f.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  f.max = v.back();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("  %-58s p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms  failed %d\n", what, f.p50, f.p95, f.max, f.failed);
}

// Holds `count` connections of one kind open, opening each again when the server closes it.
class Holder {
 public:
  // The constructor returns before the connections exist, since the new thread opens them. The
  // thread starts in the body, when the members it reads are already initialised.
  Holder(int port, int count, std::string opening) : port_(port), count_(count), opening_(std::move(opening)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Holder() {
    // The thread sees the flag after at most one 50 ms poll, unless a connect or send is blocking,
    // and closes its sockets before join returns.
    stop_ = true;
    thread_.join();
  }
  int open() const { return open_.load(); }
  long reopened() const { return reopened_.load(); }

 private:
  void run() {
    std::vector<int> fds;
    auto fill = [&] {
      while (static_cast<int>(fds.size()) < count_ && !stop_) {
        int fd = connectTo(port_);
        // A refused connect ends this attempt; the main loop tries again after its next poll.
        if (fd < 0) break;
        // A failed send needs no handling here, because the broken socket shows up as closed in a
        // later poll.
        if (!opening_.empty()) sendAll(fd, opening_);
        fds.push_back(fd);
      }
      open_ = static_cast<int>(fds.size());
    };
    fill();
    char buf[4096];
    while (!stop_) {
      std::vector<pollfd> p;
      // With no sockets open the poll on an empty list simply sleeps 50 ms, which keeps the
      // retries from spinning.
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 50);
      std::vector<int> keep;
      for (size_t i = 0; i < p.size(); ++i) {
        bool closed = false;
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          // Incoming data is read and thrown away, so a stream's events do not pile up in the
          // socket. A result of 0 means the server closed the connection, while EAGAIN means it is
          // still open.
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (closed) {
          ::close(p[i].fd);
          // Counts closures seen, whether or not the following fill manages to connect again.
          ++reopened_;
        } else {
          keep.push_back(p[i].fd);
        }
      }
      fds = std::move(keep);
      fill();
    }
    for (int fd : fds) ::close(fd);
  }

  int port_, count_;
  std::string opening_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

void stallFigures(const LaunchedProgram& p) {
  std::printf("bridge call on a fresh connection (GetAppVersion), 100 calls 50 ms apart each:\n");
  print("alone", sample(p.port, 100));
  std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  {
    // The three kinds differ in their opening bytes: a complete stream request with the token,
    // nothing at all, and a request line without the blank line that would end its headers.
    Holder streams(p.port, 100, "GET /bridge/events HTTP/1.1\r\n" + host + "X-Quorvel-Token: " + kToken + "\r\n\r\n");
    Holder idle(p.port, 100, "");
    Holder half(p.port, 100, "GET / HTTP/1.1\r\n");
    // Gives the holder threads time to connect before the first call is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    print("with 100 streams, 100 idle and 100 half-sent connections", sample(p.port, 100));
    std::printf("  (held: %d streams, %d idle, %d half-sent; reopened after the server closed them: %ld, %ld, %ld)\n",
                streams.open(), idle.open(), half.open(), streams.reopened(), idle.reopened(), half.reopened());
  }
}

void memoryFigures(const LaunchedProgram& p) {
  auto burst = [&](const std::string& body, int count) {
    int refused = 0;
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(p.port);
      if (fd < 0) continue;
      std::string req = callRequest(p.port, body);
      // The result is ignored on purpose: a server that refuses a large body may answer and close
      // before taking all of it, and that answer is still worth reading.
      sendAll(fd, req);
      std::string a = readAnswer(fd, std::chrono::seconds(30));
      if (a.rfind("HTTP/1.1 413", 0) == 0) ++refused;
      ::close(fd);
    }
    return refused;
  };
  std::printf("resident memory of the program:\n");
  std::printf("  %-58s %7.1f MiB\n", "idle after start", rssKiB(p.pid) / 1024.0);
  std::string big(10 * 1000 * 1000, 'x');
  // The JSON around the string adds 36 bytes, so the body is 10,000,036 bytes long. The process is
  // not restarted between bursts, so each reading includes what earlier bursts left behind.
  int r1 = burst(R"({"method":"GetSpotByID","args":[")" + big + R"("]})", 200);
  std::printf("  %-58s %7.1f MiB (%d of 200 refused with 413)\n", "after 200 calls with a 10 MB string argument",
              rssKiB(p.pid) / 1024.0, r1);
  std::string mid(6 * 1000 * 1000, 'x');
  burst(R"({"method":"GetSpotByID","args":[")" + mid + R"("]})", 200);
  std::printf("  %-58s %7.1f MiB\n", "after 200 calls with a 6 MB string argument", rssKiB(p.pid) / 1024.0);
  int r2 = burst(big, 200);
  std::printf("  %-58s %7.1f MiB (%d of 200 refused with 413)\n", "after 200 bodies of 10 MB that are not JSON",
              rssKiB(p.pid) / 1024.0, r2);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("  %-58s %7.1f MiB\n", "3 s later, idle", rssKiB(p.pid) / 1024.0);
}

}  // namespace

int main() {
  // Line buffering shows each figure as soon as it is printed, even when stdout is a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* chosen = std::getenv("QUORVEL_BENCH_BIN");
  // An empty variable counts as unset. The default goes two levels up from this executable, so
  // build/bench/server_load_bench leads to build/quorvel whatever the working directory is.
  fs::path bin = chosen && *chosen ? fs::path(chosen) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quorvel";
  if (!fs::exists(bin)) {
    std::printf("program %s not built: skipped\n", bin.c_str());
    return 0;
  }
  std::printf("program: %s\n", bin.c_str());
  LaunchedProgram p = launchProgram(bin, kToken, "quorvel-load");
  if (p.port == 0) {
    std::printf("program did not start: skipped\n");
    stopProgram(p);
    return 1;
  }
  stallFigures(p);
  memoryFigures(p);
  stopProgram(p);
  return 0;
}
