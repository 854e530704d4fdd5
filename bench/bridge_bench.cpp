// The bridge and the local map server, side by side in one run:
//   1. GetAppVersion over one keep-alive connection: median and 99th percentile.
//   2. GetAppVersion throughput with 4 parallel keep-alive clients.
//   3. Cached tiles: wrk against "/tiles/" and against nginx serving the same folder.
//   4. Resident memory of the idle program (browser mode) with 100,000 spots.
// Prints one line per figure. Parts whose tools are missing (wrk, nginx) say so.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "app/app.h"
#include "app/method_table.h"
#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"
#include "server/ui_server.h"

// POSIX leaves it to the program to declare environ. It is passed to posix_spawnp so that wrk and
// nginx inherit this process's environment.
extern char** environ;

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// main gives this value to the server options, and the bridge clients and wrk send the same value
// in the X-Quorvel-Token header, so both sides must keep using this one constant.
const std::string kToken(64, 'b');

// mkdtemp replaces the six X characters in place, which is why the template is a writable array
// and not a string literal. The folder stays on disk until main removes it.
fs::path makeTemp() {
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// Runs argv, returns stdout (stderr discarded). No shell.
std::string runCapture(std::vector<std::string> argv) {
  // The child writes into the pipe and this process reads it to the end before waiting. Waiting
  // first could hang both sides once the output fills the pipe.
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  // The pointers refer into the strings of argv, which this function owns as a by-value parameter,
  // so they stay valid for the spawn. The list must end with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write end before reading. While it is open, read would not
  // report end of file even after the child has exited.
  close(pipefd[1]);
  std::string out;
  // posix_spawnp returns an error number instead of setting errno. On failure the result stays
  // empty, which wrkRps turns into a rate of 0.
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int st;
    waitpid(pid, &st, 0);
  }
  close(pipefd[0]);
  return out;
}

// Looks for an executable file in each PATH folder, then in /usr/sbin and /sbin, where server
// programs such as nginx are often installed.
bool haveTool(const char* name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  path += ":/usr/sbin:/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The address is zeroed, so bind asks for port 0 and the kernel picks an unused one, which
// getsockname reads back. The socket is closed before returning so that nginx can bind the port
// itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void bridgeLatency(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  // Turns off Nagle's algorithm, so small requests go out at once and no send delay ends up in the
  // measured times.
  c.set_tcp_nodelay(true);
  c.set_default_headers({{"X-Quorvel-Token", kToken}});
  const std::string body = R"({"method":"GetAppVersion","args":[]})";
  // 500 untimed calls open the connection and warm up both sides, so the samples below show the
  // steady state.
  for (int i = 0; i < 500; ++i) c.Post("/bridge/call", body, "application/json");
  std::vector<double> us;
  for (int i = 0; i < 5000; ++i) {
    auto t0 = Clock::now();
    auto r = c.Post("/bridge/call", body, "application/json");
    auto t1 = Clock::now();
    // A result without a response means the transport failed. One bad call drops the whole figure,
    // since a median over partial samples would mislead.
    if (!r || r->status != 200) {
      std::printf("bridge call failed\n");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Sorting makes the percentiles plain index lookups: with 5000 samples the median is element
  // 2500 and the 99th percentile element 4950, leaving 49 samples after it.
  std::sort(us.begin(), us.end());
  std::printf("GetAppVersion keep-alive, 1 client:  median %.1f us, p99 %.1f us (%zu calls)\n", us[us.size() / 2],
              us[us.size() * 99 / 100], us.size());
}

void bridgeThroughput(int port) {
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // Each thread has a client of its own, so four connections are busy at once instead of four
      // threads sharing one.
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      c.set_default_headers({{"X-Quorvel-Token", kToken}});
      // The flag is checked between calls, so each thread still finishes the call it has in
      // flight.
      while (!stop) {
        auto r = c.Post("/bridge/call", R"({"method":"GetAppVersion","args":[]})", "application/json");
        if (r && r->status == 200) ++calls;
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : ts) t.join();
  // The clock is read after the joins, so the last calls count in both the total and the time. For
  // example, 60,000 calls in 3.0 s give 20,000 calls/s.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("GetAppVersion keep-alive, 4 clients: %.0f calls/s\n", double(calls) / secs);
}

// Runs wrk for 5 seconds with 2 threads and 16 connections and picks the request rate out of its
// report. The URL names just the host and port, because the script supplies the paths. Returns 0
// when no rate is found.
double wrkRps(int port, const fs::path& script, bool token) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c16", "-d5s", "-s", script.string()};
  if (token) {
    argv.push_back("-H");
    argv.push_back("X-Quorvel-Token: " + kToken);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  std::string out = runCapture(argv);
  std::smatch m;
  std::regex re("Requests/sec:\\s+([0-9.]+)");
  std::regex non2xx("Non-2xx or 3xx responses: ([0-9]+)");
  // Both searches share m, so the error count is printed before the second search overwrites it. A
  // rate made up of error answers would say nothing about tiles, hence the notice.
  if (std::regex_search(out, m, non2xx)) std::printf("  (wrk saw %s non-2xx answers)\n", m[1].str().c_str());
  if (std::regex_search(out, m, re)) return std::stod(m[1].str());
  return 0;
}

void tiles(const fs::path& dir, int uiPort) {
  // The fixed seed gives the same 256 tiles of 12,000 bytes on each run, so figures from different
  // runs compare the same data.
  std::mt19937 rng(42);
  for (int x = 0; x < 16; ++x) {
    for (int y = 0; y < 16; ++y) {
      std::string bytes(12000, '\0');
      for (auto& ch : bytes) ch = char(rng());
      fs::create_directories(dir / "tiles" / "10" / std::to_string(x));
      std::ofstream(dir / "tiles" / "10" / std::to_string(x) / (std::to_string(y) + ".png"), std::ios::binary) << bytes;
    }
  }
  fs::path script = dir / "tiles.lua";
  // The script walks through all 256 tiles in turn. For n = 37, i is 37, floor(37 / 16) is 2 and
  // 37 % 16 is 5, so it asks for /tiles/10/2/5.png. The temporary stream closes at the end of the
  // statement, so the file is complete before wrk reads it.
  std::ofstream(script) << "local n = 0\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  local i = n % 256\n"
                           "  return wrk.format('GET', '/tiles/10/' .. math.floor(i / 16) .. '/' .. (i % 16) .. '.png')\n"
                           "end\n";
  if (!haveTool("wrk")) {
    std::printf("cached tiles: skipped (wrk missing)\n");
    return;
  }
  double ours = wrkRps(uiPort, script, true);
  std::printf("cached tiles, /tiles/ (wrk -t2 -c16, 12 KB tiles): %.0f req/s\n", ours);
  if (!haveTool("nginx")) {
    std::printf("cached tiles, nginx: skipped (nginx missing)\n");
    return;
  }
  int nport = freePort();
  fs::path prefix = dir / "nginx";
  fs::create_directories(prefix / "logs");
  // root is the data folder itself, so the same /tiles/ paths reach the same files. The log, pid
  // file and body folder point into the prefix, away from any installed nginx.
  std::ofstream(prefix / "nginx.conf") << "worker_processes 1;\n"
                                          "error_log " << (prefix / "logs/error.log").string() << ";\n"
                                          "pid " << (prefix / "nginx.pid").string() << ";\n"
                                          "events { worker_connections 256; }\n"
                                          "http {\n  access_log off;\n  sendfile on;\n"
                                          "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
                                          "  server {\n    listen 127.0.0.1:" << nport << ";\n"
                                          "    root " << dir.string() << ";\n  }\n}\n";
  // With "daemon off;" nginx stays in the foreground, so the spawned pid is the master process
  // that the kill and waitpid below must reach.
  std::vector<std::string> argv = {"nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-g",
                                   "daemon off;"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "nginx", nullptr, nullptr, args.data(), environ) != 0) {
    std::printf("cached tiles, nginx: could not start\n");
    return;
  }
  // Gives nginx time to read its configuration and start listening before wrk connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double theirs = wrkRps(nport, script, false);
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  std::printf("cached tiles, nginx (1 worker, same folder):       %.0f req/s\n", theirs);
  // A missing nginx rate is 0, so the check also prevents a division by zero. For example, 35,000
  // against 50,000 req/s gives 0.70.
  if (theirs > 0) std::printf("cached tiles, ratio /tiles/ : nginx = %.2f (target >= 0.70)\n", ours / theirs);
}

void idleMemory(const fs::path& dir) {
  // The program sits one folder above the benchmarks (build/bench/.. = build).
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quorvel";
  if (!fs::exists(bin)) {
    std::printf("idle memory: skipped (%s not built)\n", bin.c_str());
    return;
  }
  db::setInstance(nullptr);
  db::setDataDir(dir);
  if (!db::InitDB()) {
    std::printf("idle memory: cannot open catalogue\n");
    return;
  }
  auto* d = db::instance();
  {
    // One transaction covers all 100,000 inserts, since a commit per row would make the set-up
    // very slow. The block ends the transaction object's life before the handle is dropped below.
    auto tx = d->begin();
    for (int i = 0; i < 100000; ++i) {
      auto r = d->run(
          "INSERT INTO spots (codename, real_name, latitude, longitude, category, status, danger_level, "
          "accessibility, notes_markdown, history_chronicle, sub_status, owner_info, cadastral_id, created_at, "
          "updated_at) VALUES (?, 'Name', '51.5', '7.1', 'Industrial', 'Unexplored', 'Low', 'Open', "
          "'Notizen zu diesem Ort', '', 'Coordinates Only', '', '', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
          {"Spot-" + std::to_string(i)});
      if (!r) {
        std::printf("idle memory: insert failed: %s\n", r.error().message.c_str());
        return;
      }
    }
    if (!tx || !tx->commit()) {
      std::printf("idle memory: commit failed\n");
      return;
    }
  }
  // Lets go of this process's handle before the program opens the same catalogue.
  db::setInstance(nullptr);

  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  // The child gets just these four variables and inherits nothing, so the user's own settings and
  // home folder do not affect the measurement.
  std::vector<std::string> env = {"QUORVEL_DATA_DIR=" + dir.string(), "QUORVEL_SHELL=browser", "QUORVEL_UI_PORT=0",
                                  "HOME=" + dir.string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binStr = bin.string();
  char* argv[] = {binStr.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, binStr.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::printf("idle memory: cannot start the program\n");
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  // With the write end closed here, read returns 0 if the program exits early, and the loop below
  // ends.
  close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // The search covers everything read so far, so the marker is found even when it is split across
  // two reads.
  while (out.find("Quorvel UI:") == std::string::npos && Clock::now() < deadline &&
         (n = read(pipefd[0], buf, sizeof buf)) > 0)
    out.append(buf, size_t(n));
  // Start-up work gets time to settle, so the reading reflects the idle state.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, rss;
  // The kernel writes the line as "VmRSS:", blanks, a number and "kB". substr(6) cuts the
  // six-character label, and the erase further down removes the leading blanks.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  // The read end stays open until the program has exited, so output during shutdown does not hit a
  // broken pipe and spoil the exit status.
  close(pipefd[0]);
  rss.erase(0, rss.find_first_not_of(" \t"));
  std::printf("idle program (browser mode, 100,000 spots): VmRSS %s (target < 60 MB); exit %s\n", rss.c_str(),
              WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "clean" : "NOT clean");
}

}  // namespace

int main() {
  log::init(false);
  // An empty callback swallows the log lines, which would otherwise mix with the figures.
  log::setCaptureForTesting([](log::Level, std::string_view) {});
  fs::path dir = makeTemp();
  db::setDataDir(dir);
  if (!db::InitDB()) return 1;
  {
    // The table refers to the app, and the server to the table and hub. Declared in this order,
    // they are destroyed in reverse, so nothing outlives what it uses.
    app::App app(app::AppOptions{nullptr, nullptr, dir / "settings.json"});
    app::MethodTable table(app);
    server::EventHub hub;
    server::UiServerOptions opt;
    opt.dataDir = dir;
    opt.token = kToken;
    server::UiServer ui(table, hub, nullptr, opt);
    if (!ui.start()) return 1;
    bridgeLatency(ui.port());
    bridgeThroughput(ui.port());
    tiles(dir, ui.port());
    ui.stop();
  }
  // The handle is dropped after the block, once the app and server that work on the catalogue are
  // gone.
  db::setInstance(nullptr);
  // A second folder keeps the tiles and first catalogue out of the memory measurement.
  fs::path memDir = makeTemp();
  idleMemory(memDir);
  // With an error code, remove_all reports a failure there instead of throwing, so leftover files
  // do not turn a finished run into a crash.
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(memDir, ec);
  return 0;
}
