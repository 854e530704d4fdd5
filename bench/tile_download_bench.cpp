// Offline tile download against a local fake tile server.
//
// 1. Throughput: about 5,000 tiles from a server that answers every request after 20 ms.
//    Sixteen workers can at best finish 16 / 0.020 s = 800 tiles per second.
// 2. Memory over a queue of nearly 300,000 jobs (server answers 404 at once, so nothing is
//    written): resident memory sampled during the run, and the peak.
//
// Usage: tile_download_bench [--skip-large]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db/datadir.h"
#include "logger/logger.h"
#include "services/tile_downloader.h"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps only what the bench needs: no list of 300,000 events in memory.
class Sink : public WindowContext {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    if (event == "tile_download_progress") {
      processed_ = payload["completed"].get<long long>() + payload["failed"].get<long long>();
    } else if (event != "tile_download_start") {
      final_ = std::string(event) + " " + payload.dump();
      cv_.notify_all();
    }
  }
  std::string waitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !final_.empty(); });
    return final_;
  }
  long long processed() {
    std::lock_guard lock(mu_);
    return processed_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    final_.clear();
    processed_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string final_;
  long long processed_ = 0;
};

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Largest radius around the centre whose job count at zoom 16 stays at or below `want`.
double radiusFor(const TileDownloaderService& svc, double lat, double lon, long long want) {
  double lo = 0.01, hi = 300;
  for (int i = 0; i < 50; ++i) {
    double mid = (lo + hi) / 2;
    (svc.EstimateTileCount(lat, lon, mid, 16) <= want ? lo : hi) = mid;
  }
  return lo;
}

}  // namespace

int main(int argc, char** argv) {
  bool skipLarge = argc > 1 && std::strcmp(argv[1], "--skip-large") == 0;
  log::setCaptureForTesting([](log::Level, std::string_view) {});  // 300,000 warnings are not the point

  auto dir = std::filesystem::temp_directory_path() / ("quorvel-tile-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  db::setDataDir(dir);

  std::atomic<int> delayMs{20};
  std::atomic<bool> notFound{false};
  const std::string body(12 * 1024, 'p');  // about a real tile's size
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server.set_keep_alive_max_count(1000000);
  server.set_tcp_nodelay(true);  // else Nagle and delayed ACKs add 40 ms to every answer
  server.Get(R"(/(\d+)/(\d+)/(\d+)\.png)", [&](const httplib::Request&, httplib::Response& res) {
    if (int d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (notFound) {
      res.status = 404;
      return;
    }
    res.set_content(body, "image/png");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv("QUORVEL_TILE_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  auto sink = std::make_shared<Sink>();
  TileDownloaderService svc;
  svc.SetContext(sink);
  const double lat = 51.4556, lon = 7.0116;

  // --- throughput ---
  double r = radiusFor(svc, lat, lon, 5000);
  long long tiles = svc.EstimateTileCount(lat, lon, r, 16);
  auto t0 = Clock::now();
  if (!svc.StartTileDownload(lat, lon, r, 16)) return 1;
  std::string end = sink->waitEnd();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double rate = tiles / secs;
  std::printf("throughput: %lld tiles in %.2f s = %.0f tiles/s = %.1f%% of the 800/s limit of 16 workers at 20 ms\n",
              tiles, secs, rate, rate / 800.0 * 100.0);
  std::printf("  end event: %s\n", end.c_str());
  while (svc.IsDownloading()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("  peak RSS so far: %.1f MiB\n", peakRssKiB() / 1024.0);

  // --- memory over a large queue ---
  if (!skipLarge) {
    (void)svc.ClearCache();
    delayMs = 0;
    notFound = true;
    sink->reset();
    double big = radiusFor(svc, lat, lon, kMaxTilesPerDownload);
    long long jobs = svc.EstimateTileCount(lat, lon, big, 16);
    long before = rssKiB();
    auto t1 = Clock::now();
    if (!svc.StartTileDownload(lat, lon, big, 16)) return 1;
    std::printf("large queue: %lld jobs; RSS before start %.1f MiB\n", jobs, before / 1024.0);
    int nextMark = 1;
    std::thread sampler([&] {
      while (svc.IsDownloading()) {
        long long done = sink->processed();
        if (nextMark <= 4 && done >= jobs * nextMark / 5) {
          std::printf("  %3d%% processed: RSS %.1f MiB\n", nextMark * 20, rssKiB() / 1024.0);
          ++nextMark;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string bigEnd = sink->waitEnd();
    sampler.join();
    double bigSecs = std::chrono::duration<double>(Clock::now() - t1).count();
    std::printf("  end: %s after %.1f s (%.0f jobs/s); RSS after %.1f MiB\n", bigEnd.c_str(), bigSecs,
                jobs / bigSecs, rssKiB() / 1024.0);
  }
  std::printf("peak RSS of the process: %.1f MiB\n", peakRssKiB() / 1024.0);

  server.stop();
  serverThread.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
