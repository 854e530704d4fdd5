// Start-up to "database ready" on a catalogue of 100,000 spots with today's backup
// already present: in-process (data folder, logging, InitDB) and, when the program is
// built, as a whole process (exec to the "[DB] database ready" log line). Median of runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"

using namespace quorvel;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

// Builds the catalogue once, then times start-up on it in two ways. makeCatalogue fills the data
// folder and clears the shared instance, and main repeats setDataDir and InitDB in this process,
// clearing the instance after each round. processRun then starts the real program on the same
// folder through QUORVEL_DATA_DIR and watches its stderr for the ready line. The folder must stay
// until the last run is over.
void makeCatalogue(const std::filesystem::path& dir, int n) {
  db::setDataDir(dir);
  auto r = db::InitDB();
  if (!r) {
    std::fprintf(stderr, "InitDB: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  auto& d = **r;
  auto tx = d.begin();
  for (int i = 0; i < n; ++i) {
    (void)d.run(
        "INSERT INTO spots (codename, real_name, latitude, longitude, category, status, danger_level, accessibility, "
        "notes_markdown, history_chronicle, sub_status) VALUES (?, ?, ?, ?, 'Industrial', 'Visited', 'Low', 'Open', "
        "'notes', 'history', 'In Research')",
        {fmt::format("Spot {:06}", i), "Real name", 51.0 + i * 1e-5, 7.0 + i * 1e-5});
  }
  (void)tx->commit();
  db::setInstance(nullptr);
  // Today's backup exists already, so start-up only lists the folder.
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char name[64];
  strftime(name, sizeof name, "backup_%Y%m%d_000000.db", &t);
  std::filesystem::create_directories(dir / "backups");
  std::FILE* f = std::fopen((dir / "backups" / name).c_str(), "w");
  if (f) std::fclose(f);
}

double processRun(const std::filesystem::path& exe, const std::filesystem::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The clock starts before fork, so the figure includes creating the process and loading the
  // program.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    setenv("QUORVEL_DATA_DIR", dir.c_str(), 1);
    setenv("QUORVEL_SHELL", "browser", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(exe.c_str(), exe.c_str(), nullptr);
    // Reached when exec fails. _exit leaves the stdio buffers copied from the parent unflushed,
    // and the parent then sees the pipe end and returns -1.
    _exit(127);
  }
  // The parent must drop its write end, or read would never report the end of the pipe when the
  // program dies early.
  close(fds[1]);
  std::string buf;
  char chunk[4096];
  double result = -1;
  for (;;) {
    // A program that never reports readiness must not hang the benchmark.
    if (ms(Clock::now() - start) > 10000) break;
    pollfd pfd{fds[0], POLLIN, 0};
    // The 100 ms wait lets the loop get back to the time check while the program is silent.
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // Searches all text so far, because the line may arrive split over two reads.
    if (buf.find("[DB] database ready") != std::string::npos) {
      result = ms(Clock::now() - start);
      break;
    }
  }
  kill(pid, SIGTERM);
  close(fds[0]);
  // Waiting for the exit reaps the child and keeps the next run from sharing the data folder with
  // it.
  waitpid(pid, nullptr, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int spots = 100000;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvel-startup-bench-{}", getpid());
  std::filesystem::remove_all(dir);
  std::printf("building a catalogue of %d spots...\n", spots);
  log::setCaptureForTesting([](log::Level, std::string_view) {});
  makeCatalogue(dir, spots);

  std::vector<double> inProcess;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    db::setDataDir(dir);
    auto r = db::InitDB();
    // The time is taken before the result is checked and before the instance is cleared, so
    // neither is part of the figure.
    inProcess.push_back(ms(Clock::now() - start));
    if (!r) return 1;
    db::setInstance(nullptr);
  }
  log::setCaptureForTesting(nullptr);
  std::printf("start-up to database ready, in process:  median %.2f ms (target < 150 ms)\n", median(inProcess));

  // Two levels up from this program: build/bench/startup_bench gives build/quorvel. A first
  // argument replaces it.
  std::filesystem::path exe = std::filesystem::absolute(argv[0]).parent_path().parent_path() / "quorvel";
  if (argc > 1) exe = argv[1];
  if (std::filesystem::exists(exe)) {
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
      double v = processRun(exe, dir);
      // Failed runs are left out of the median, and the printed run count shows how many remain.
      if (v >= 0) runs.push_back(v);
    }
    if (!runs.empty())
      std::printf("start-up to database ready, whole process: median %.2f ms over %zu runs (target < 150 ms)\n",
                  median(runs), runs.size());
  } else {
    std::printf("(program %s not built; whole-process figure skipped)\n", exe.c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
