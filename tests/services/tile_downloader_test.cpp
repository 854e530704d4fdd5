/*
 * Tests the tile arithmetic, the download service and the on-disk tile cache. The arithmetic turns
 * a centre, radius and top zoom into one tile range per level, and the same ranges give the
 * estimates, the expected files and the region deletes. Download tests run the service against a
 * local HTTP server whose answers depend on a mode, then follow the recorded events from start
 * through progress to complete, cancelled or error. The final event may arrive before the service
 * is idle, so tests wait for both before they start again or tear down. Cache tests need no server
 * and place files directly under the tiles folder.
 */
#include "services/tile_downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "db/datadir.h"
#include "support/local_http_server.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The lowest level is 10, or the top zoom if that is smaller: 16 gives 10 to 16, while 8 gives
// just 8. A negative top zoom gives an empty range.
TEST(TileMathTest, ZoomRanges) {
  struct Case {
    int maxZoom, min, max;
  } cases[] = {{16, 10, 16}, {12, 10, 12}, {10, 10, 10}, {8, 8, 8}, {0, 0, 0}};
  for (const auto& c : cases) {
    ZoomRange r = zoomRange(c.maxZoom);
    EXPECT_EQ(r.Min, c.min) << c.maxZoom;
    EXPECT_EQ(r.Max, c.max) << c.maxZoom;
  }
  EXPECT_TRUE(zoomRange(-1).empty());

  // Lists the zoom levels in the order the ranges are returned. Ascending order matters, because
  // the region delete test takes the last range as the highest level.
  auto levels = [](int maxZoom) {
    std::vector<int> z;
    for (const auto& r : regionTileRanges(51.5, 7.0, 5, maxZoom)) z.push_back(r.Z);
    return z;
  };
  EXPECT_EQ(levels(8), std::vector<int>{8});
  EXPECT_EQ(levels(10), std::vector<int>{10});
  EXPECT_EQ(levels(12), (std::vector<int>{10, 11, 12}));
}

// Worked example for Berlin: (13.405 + 180) / 360 * 1024 is about 550.1, so column 550 at zoom 10.
// Longitude 180 at zoom 4 would compute to column 16, one past the end, and must be held at 15.
TEST(TileMathTest, PointsBoxesAndCounts) {
  struct Case {
    double lat, lon;
    int z;
    std::int64_t x, y;
  } cases[] = {
      {52.52, 13.405, 10, 550, 335},  // Berlin
      {0, 0, 1, 1, 1},
      {89.9, -180, 4, 0, 0},          // beyond the Mercator limit: first row
      {-89.9, 180, 4, 15, 15},        // last row, last column
      {-95, 0, 4, 8, 15},             // south of the pole still the last row
      {95, 0, 4, 8, 0},
  };
  for (const auto& c : cases) {
    TileXY t = latLonToTile(c.lat, c.lon, c.z);
    EXPECT_EQ(t.X, c.x) << c.lat << "," << c.lon << "@" << c.z;
    EXPECT_EQ(t.Y, c.y) << c.lat << "," << c.lon << "@" << c.z;
  }
  // 111 km counts as one degree. On the equator a degree of longitude is as long as one of
  // latitude, so the box reaches one degree each way.
  BoundingBox b = getBoundingBox(0, 10, 111);
  EXPECT_DOUBLE_EQ(b.MinLat, -1);
  EXPECT_DOUBLE_EQ(b.MaxLat, 1);
  EXPECT_DOUBLE_EQ(b.MinLon, 9);
  EXPECT_DOUBLE_EQ(b.MaxLon, 11);

  // Levels 10 to 16 are seven levels with one tile each. The next lines fix the odd inputs: the
  // sign of the radius is ignored, and an empty zoom range or a NaN centre counts zero tiles.
  EXPECT_EQ(regionTileCount(51.5, 7.0, 0, 16), 7) << "a zero radius is one tile per level";
  EXPECT_EQ(regionTileCount(51.5, 7.0, -3, 13), regionTileCount(51.5, 7.0, 3, 13));
  EXPECT_EQ(regionTileCount(51.5, 7.0, 3, -1), 0);
  EXPECT_EQ(regionTileCount(std::nan(""), 7.0, 3, 12), 0);
}

// An empty string means the count is acceptable. The limit is inclusive: 300000 passes and 300001
// is the first count refused, while zero has its own message.
TEST(TileMathTest, CountLimit) {
  EXPECT_EQ(tileCountError(0), kTileNoTiles);
  EXPECT_EQ(tileCountError(1), "");
  EXPECT_EQ(tileCountError(300000), "");
  EXPECT_EQ(tileCountError(300001),
            "Der Bereich umfasst 300001 Kacheln. Das übersteigt selbst mit schneller Verbindung das Sinnvolle — "
            "bitte in mehreren kleineren Durchgängen laden.");
}

// Serves /{z}/{x}/{y}.png; `mode` decides the answer.
class TileDownloadTest : public ::testing::Test {
 protected:
  // FirstFastThenHang answers the first fastAnswers requests and holds the later ones until
  // released is set or ten seconds pass.
  enum class Mode { Ok, NotFound, FirstFastThenHang };

  // The route is registered before the server starts, so no request can arrive without a handler.
  // The environment variables are process-wide, which is why TearDown removes them.
  void SetUp() override {
    db::setDataDir(dir.path());
    srv.server().Get(R"(/(\d+)/(\d+)/(\d+)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
      // Numbers the requests from 1 across all server threads. With fastAnswers at 5, requests 1
      // to 5 get a tile and the sixth is the first to hang.
      int n = ++requests;
      {
        // Held only for the two inserts. The hanging branch below locks mu again, and std::mutex
        // must not be locked twice by one thread.
        std::lock_guard lock(mu);
        agents.insert(req.get_header_value("User-Agent"));
        ports.insert(req.remote_port);
      }
      if (mode == Mode::NotFound) {
        res.status = 404;
        return;
      }
      if (mode == Mode::FirstFastThenHang && n > fastAnswers) {
        std::unique_lock lock(mu);
        // The wait gives up mu while sleeping, so other handlers can still record their requests
        // and hang as well.
        cv.wait_for(lock, 10s, [&] { return released; });
        res.status = 503;
        return;
      }
      // The body names its own tile, so a body saved under the wrong path is noticed.
      res.set_content("png:" + std::string(req.matches[1]) + "/" + std::string(req.matches[2]) + "/" +
                          std::string(req.matches[3]),
                      "image/png");
    });
    srv.start();
    setenv("QUORVEL_TILE_BASE_URL", srv.url().c_str(), 1);
    setenv("QUORVEL_USER_AGENT", "TileTest/1", 1);
    svc.SetContext(events);
  }
  // Hanging handlers are let go first, then the service gets time to finish, and only then does
  // the server stop.
  void TearDown() override {
    {
      // Set under the mutex so that a handler between testing the flag and falling asleep cannot
      // miss the notification.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    waitIdle();
    srv.stop();
    unsetenv("QUORVEL_TILE_BASE_URL");
    unsetenv("QUORVEL_USER_AGENT");
  }

  // Polls for about five seconds (500 times 10 ms) and returns false if the service is still busy.
  bool waitIdle() {
    for (int i = 0; i < 500; ++i) {
      if (!svc.IsDownloading()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. Without an event it
  // returns a null JSON, so the caller's comparison fails instead of reading an empty optional.
  json finalEvent() {
    auto done = events->waitFor("tile_download_complete", 20s);
    EXPECT_TRUE(done);
    EXPECT_TRUE(waitIdle());
    return done.value_or(json());
  }
  // The error_code overloads turn a missing tiles folder into an empty list instead of an
  // exception.
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tilesDir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  // Close to Essen: 2 km up to zoom 14 is a few dozen tiles.
  static constexpr double kLat = 51.4556, kLon = 7.0116, kRadius = 2;
  static constexpr int kMaxZoom = 14;

  // Members are destroyed in reverse order, so svc, declared last, goes before the server, the
  // event recorder and the directory it works with.
  testing::TempDir dir;
  testing::LogCapture logs;  // keeps the per-tile warnings out of the test output
  testing::LocalHttpServer srv;
  std::shared_ptr<testing::EventRecorder> events = std::make_shared<testing::EventRecorder>();
  // Atomic, like mode and fastAnswers, because server threads and the test thread both use it. The
  // flag and the two sets below are written under mu instead.
  std::atomic<int> requests{0};
  std::atomic<Mode> mode{Mode::Ok};
  std::atomic<int> fastAnswers{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::set<std::string> agents;
  std::set<int> ports;  // client side of each connection
  TileDownloaderService svc;
};

TEST_F(TileDownloadTest, DownloadsEveryTileOnceThenSkipsThemAll) {
  std::int64_t estimate = svc.EstimateTileCount(kLat, kLon, kRadius, kMaxZoom);
  ASSERT_GT(estimate, 16);
  ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, kRadius, kMaxZoom));
  json done = finalEvent();

  auto start = events->waitFor("tile_download_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (json{{"total", estimate}}));
  EXPECT_EQ(done, (json{{"completed", estimate}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(requests.load(), estimate);
  EXPECT_EQ(agents, std::set<std::string>{"TileTest/1"});
  // Each new connection has its own client port, so there may be at most one per worker.
  EXPECT_LE(ports.size(), static_cast<size_t>(kTileWorkers)) << "connections are reused across tiles";

  // One progress event per tile, counters never going back.
  auto progress = events->payloads("tile_download_progress");
  // The size check comes first because the loop compares each event with its position: event 0
  // must report 1 completed, event 1 must report 2, and so on.
  ASSERT_EQ(static_cast<std::int64_t>(progress.size()), estimate);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["completed"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(progress[i]["total"], estimate);
  }

  // Every tile of the ranges is on disk with its body, and nothing else is.
  std::int64_t onDisk = 0;
  for (const auto& r : regionTileRanges(kLat, kLon, kRadius, kMaxZoom)) {
    for (auto x = r.X0; x <= r.X1; ++x) {
      for (auto y = r.Y0; y <= r.Y1; ++y) {
        EXPECT_EQ(testing::readFile(tilePath(r.Z, x, y)),
                  "png:" + std::to_string(r.Z) + "/" + std::to_string(x) + "/" + std::to_string(y));
        ++onDisk;
      }
    }
  }
  EXPECT_EQ(onDisk, estimate);
  EXPECT_EQ(static_cast<std::int64_t>(files().size()), estimate) << "no temporary files left";
  EXPECT_TRUE(svc.CheckTileExists(kLat, kLon, kMaxZoom));
  // Nothing was fetched at level 15, so the same point has no file there.
  EXPECT_FALSE(svc.CheckTileExists(kLat, kLon, kMaxZoom + 1));

  // Forgets the first run's events, or the next wait could return its completion. The request
  // counter is not reset, which lets the last check show that the second run sent nothing.
  events->clear();
  ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, kRadius, kMaxZoom));
  json again = finalEvent();
  // Skipped tiles are also counted as completed, so both numbers equal the estimate.
  EXPECT_EQ(again, (json{{"completed", estimate}, {"skipped", estimate}, {"failed", 0}}));
  EXPECT_EQ(requests.load(), estimate) << "existing tiles cost no request";
}

TEST_F(TileDownloadTest, AsksTheGivenAddressOncePerDownload) {
  setenv("QUORVEL_TILE_BASE_URL", "http://127.0.0.1:9", 1);  // unused: the function decides
  std::atomic<int> asked{0};
  // The counter is atomic because the service may call this function from a thread of its own.
  // Both captured objects outlive the service.
  TileDownloaderService own([&] {
    ++asked;
    return srv.url();
  });
  own.SetContext(events);
  std::int64_t estimate = own.EstimateTileCount(kLat, kLon, kRadius, kMaxZoom);
  ASSERT_TRUE(own.StartTileDownload(kLat, kLon, kRadius, kMaxZoom));
  auto done = events->waitFor("tile_download_complete", 20s);
  ASSERT_TRUE(done);
  // Polls this service directly, since waitIdle() looks only at the fixture's svc.
  for (int i = 0; i < 500 && own.IsDownloading(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*done, (json{{"completed", estimate}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(TileDownloadTest, NotFoundForEveryTileFailsThemAllAndStoresNothing) {
  mode = Mode::NotFound;
  std::int64_t estimate = svc.EstimateTileCount(kLat, kLon, kRadius, kMaxZoom);
  ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, kRadius, kMaxZoom));
  json done = finalEvent();
  // Failed tiles are not part of completed, unlike skipped ones.
  EXPECT_EQ(done, (json{{"completed", 0}, {"skipped", 0}, {"failed", estimate}}));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(svc.GetCacheStats()["count"], 0);
  EXPECT_TRUE(logs.contains("[Downloader] HTTP error"));
}

TEST_F(TileDownloadTest, CancelAbortsRequestsInFlightAndKeepsSavedTiles) {
  mode = Mode::FirstFastThenHang;
  fastAnswers = 5;
  std::int64_t estimate = svc.EstimateTileCount(kLat, kLon, kRadius, kMaxZoom);
  // Leaves at least one tile for each worker to hang on after the five quick answers. With fewer,
  // the wait below could not reach its request count.
  ASSERT_GT(estimate, fastAnswers + kTileWorkers);
  ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, kRadius, kMaxZoom));

  // Wait until the five answered tiles are saved and the workers hang on the rest.
  for (int i = 0; i < 500 && (events->count("tile_download_progress") < 5 || requests < fastAnswers + kTileWorkers); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Hanging requests have not produced progress yet, so exactly the five saved tiles have
  // reported.
  ASSERT_EQ(events->count("tile_download_progress"), 5u);

  // A second start is refused in the return value at once, without an event.
  auto second = svc.StartTileDownload(kLat, kLon, kRadius, kMaxZoom);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kTileDownloadRunning);

  auto cancelledAt = std::chrono::steady_clock::now();
  svc.CancelTileDownload();
  auto cancelled = events->waitFor("tile_download_cancelled", 5s);
  ASSERT_TRUE(cancelled);
  // The server would hold these requests for ten seconds, so finishing within two shows that they
  // were cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s) << "hanging requests are aborted, not waited for";
  EXPECT_EQ(*cancelled, kTileCancelled);
  EXPECT_EQ(events->count("tile_download_complete"), 0u);
  ASSERT_TRUE(waitIdle());

  // Read only once the service is idle, so that the aborted requests have reported too. Each
  // worker had one request open, hence kTileWorkers failures beside the five completed tiles.
  auto last = events->payloads("tile_download_progress").back();
  EXPECT_EQ(last["completed"], 5);
  EXPECT_EQ(last["failed"], kTileWorkers) << "the aborted requests count as failed";
  EXPECT_EQ(svc.GetCacheStats()["count"], 5);
  EXPECT_EQ(files().size(), 5u);

  // A new download starts after the cancellation and fetches only what is missing.
  mode = Mode::Ok;
  // Old handlers may still be waiting, as released stays false until TearDown. New requests see
  // Mode::Ok and are answered at once.
  events->clear();
  ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, kRadius, kMaxZoom));
  json done = finalEvent();
  EXPECT_EQ(done, (json{{"completed", estimate}, {"skipped", 5}, {"failed", 0}}));
}

// One region has too many tiles, the other has none because its top zoom is negative. In both
// cases the start call itself succeeds and the refusal arrives as an event, with no start event
// and no request.
TEST_F(TileDownloadTest, RefusedRegionsSendOnlyTheErrorAndLeaveTheServiceIdle) {
  struct Case {
    double radius;
    int maxZoom;
  } cases[] = {{100, 16}, {3, -1}};
  for (const auto& c : cases) {
    events->clear();
    std::int64_t estimate = svc.EstimateTileCount(kLat, kLon, c.radius, c.maxZoom);
    ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, c.radius, c.maxZoom));
    auto err = events->waitFor("tile_download_error", 5s);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, tileCountError(estimate));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(events->count("tile_download_start"), 0u);
  }
  EXPECT_GT(svc.EstimateTileCount(kLat, kLon, 100, 16), kMaxTilesPerDownload);
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(TileDownloadTest, AtTheLimitTheDownloadStarts) {
  // The largest region of this centre below the limit at zoom 16 (found by halving).
  double lo = 1, hi = 200;
  // Keeps lo at a radius that fits and hi at one that does not. Forty halvings shrink the gap of
  // 199 km to far less than a metre.
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2;
    (svc.EstimateTileCount(kLat, kLon, mid, 16) <= kMaxTilesPerDownload ? lo : hi) = mid;
  }
  std::int64_t estimate = svc.EstimateTileCount(kLat, kLon, lo, 16);
  ASSERT_LE(estimate, kMaxTilesPerDownload);
  // The count grows by whole rows and columns of tiles, so the limit may not be hit exactly. The
  // margin only makes sure the region is close to it.
  ASSERT_GT(estimate, kMaxTilesPerDownload - 2000);
  // With 404 answers this very large download stores no tiles.
  mode = Mode::NotFound;
  ASSERT_TRUE(svc.StartTileDownload(kLat, kLon, lo, 16));
  auto start = events->waitFor("tile_download_start", 10s);
  // Cancels before checking start, so a failed assertion does not leave the large download running
  // into TearDown.
  svc.CancelTileDownload();
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (json{{"total", estimate}}));
  EXPECT_TRUE(events->waitFor("tile_download_cancelled", 10s));
}

class TileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { db::setDataDir(dir.path()); }
  testing::TempDir dir;
  TileDownloaderService svc;
};

TEST_F(TileCacheTest, StatisticsCountEveryFile) {
  auto empty = svc.GetCacheStats();
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["size_mb"], 0.0);

  // One MiB is 1048576 bytes, so three such files must give exactly 3.0. The size is counted in
  // units of 2^20 bytes.
  std::string mib(1 << 20, 'x');
  testing::writeFile(tilePath(12, 1, 1), mib);
  testing::writeFile(tilePath(12, 1, 2), mib);
  testing::writeFile(tilesDir() / "notes.txt", mib);  // whatever its name
  auto stats = svc.GetCacheStats();
  EXPECT_EQ(stats["count"], 3);
  EXPECT_EQ(stats.dump(), R"({"count":3,"size_mb":3.0})");
}

TEST_F(TileCacheTest, RegionDeleteRemovesOnlyTilesInsideTheRangesOfItsZoomLevels) {
  const double lat = 51.4556, lon = 7.0116, radius = 2;
  // A top zoom of 12 gives levels 10, 11 and 12, so the files at 9 and 13 below lie just outside.
  auto ranges = regionTileRanges(lat, lon, radius, 12);
  std::vector<fs::path> inside;
  for (const auto& r : ranges) {
    for (auto x = r.X0; x <= r.X1; ++x) {
      for (auto y = r.Y0; y <= r.Y1; ++y) inside.push_back(tilePath(r.Z, x, y));
    }
  }
  for (const auto& p : inside) testing::writeFile(p, "t");
  const auto& z12 = ranges.back();
  // Each entry misses by one detail: a level too low or too high, one column past X1, one row past
  // Y1, or a leading zero in the name. The last has the number of a tile inside the range and must
  // still survive.
  std::vector<fs::path> outside = {
      tilePath(9, latLonToTile(lat, lon, 9).X, latLonToTile(lat, lon, 9).Y),  // lower level than the range
      tilePath(13, latLonToTile(lat, lon, 13).X, latLonToTile(lat, lon, 13).Y),
      tilePath(12, z12.X1 + 1, z12.Y0),
      tilePath(12, z12.X0, z12.Y1 + 1),
      tilesDir() / "12" / std::to_string(z12.X0) / ("0" + std::to_string(z12.Y0) + ".png"),  // not a tile name
  };
  for (const auto& p : outside) testing::writeFile(p, "t");

  testing::LogCapture logs;
  ASSERT_TRUE(svc.DeleteTilesForRegion(lat, lon, radius, 12));
  for (const auto& p : inside) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : outside) EXPECT_TRUE(fs::exists(p)) << p;
  // The logged count must cover the deleted tiles alone, not the neighbours that were looked at
  // and kept.
  EXPECT_TRUE(logs.contains("count=" + std::to_string(inside.size())));
}

TEST_F(TileCacheTest, ClearCacheEmptiesAndRecreatesTheFolder) {
  testing::writeFile(tilePath(10, 1, 1), "t");
  ASSERT_TRUE(svc.ClearCache());
  // The folder itself must exist again afterwards, not just be free of files.
  EXPECT_TRUE(fs::is_directory(tilesDir()));
  EXPECT_TRUE(fs::is_empty(tilesDir()));
  EXPECT_EQ(svc.GetCacheStats()["count"], 0);
}

TEST_F(TileCacheTest, AtomicWriteReplacesWholeFilesAndLeavesNothingOnFailure) {
  fs::path p = tilePath(5, 1, 2);
  ASSERT_TRUE(makeDirs(p.parent_path()));
  ASSERT_TRUE(writeFileAtomically(p, "first"));
  ASSERT_TRUE(writeFileAtomically(p, "second"));
  EXPECT_EQ(testing::readFile(p), "second");
  // A single entry means that the second write replaced the first and left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);

  // Puts a plain file where the folder for column 9 belongs, so nothing can be created below it.
  testing::writeFile(tilesDir() / "5" / "9", "a file where a folder should be");
  // Starts as false so that true can only come from the call. The argument is optional, as the two
  // writes above show.
  bool createFailed = false;
  auto st = writeFileAtomically(tilePath(5, 9, 1), "x", &createFailed);
  EXPECT_FALSE(st);
  EXPECT_TRUE(createFailed);
  EXPECT_FALSE(makeDirs(tilePath(5, 9, 1).parent_path()));
}

}  // namespace
}  // namespace quorvel
