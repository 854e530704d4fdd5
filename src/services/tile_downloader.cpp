/*
 * Computes which map tiles cover a circle around a point, fetches them into the tiles folder under
 * the data directory as zoom/x/y.png, and answers for or deletes what is stored there. Counting,
 * downloading and regional deletion share regionTileRanges, so they agree on what a region
 * contains. A download runs on one background thread that starts a pool of workers and reports
 * through events to the window context. downloadMu_ guards the running flag, the cancel token and
 * the thread handle; ctxMu_ guards the context. A started task must be joined before the next one
 * replaces it or the service is destroyed.
 */
#include "services/tile_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "config/config.h"
#include "db/datadir.h"
#include "logger/logger.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

constexpr double kKmPerDegree = 111.0;
// At this latitude the Web Mercator projection reaches the top edge of its square map, so row 0
// starts here.
constexpr double kMercatorMaxLat = 85.0511287798066;
// Tile indexes reach 2^zoom - 1. At 62 they, and the width of a range plus one, still fit int64.
constexpr int kMaxZoomLevel = 62;
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Both operands are tile counts and so not negative, which means an overflow can only go upwards
// and the maximum stands for "too many".
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

// The checks come before the cast because converting NaN or an out-of-range double to an integer
// is undefined. Longitude 180 at zoom 10 gives v = 1024 with n = 1024 and lands in the last
// column, 1023.
std::int64_t clampTile(double v, double n) {
  if (std::isnan(v) || v < 0) return 0;
  if (v > n - 1) return static_cast<std::int64_t>(n - 1);
  return static_cast<std::int64_t>(v);
}

// A canonical decimal (no sign, no leading zeros) as used in tile file names.
bool parseCanonical(std::string_view s, std::int64_t& out) {
  // "0" passes and "07" does not, so two spellings cannot stand for the same tile. The check on
  // ptr below also refuses trailing text such as "12a".
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && out >= 0;
}

// Together with the process id this keeps the temporary names of parallel writers apart.
std::atomic<std::uint64_t> gTempCounter{0};

}  // namespace

// ---- tile maths ----

BoundingBox getBoundingBox(double lat, double lon, double radiusKm) {
  double d = radiusKm / kKmPerDegree;
  // A degree of longitude shrinks with the cosine of the latitude. At latitude 60 a radius of 111
  // km gives d = 1 degree but w = 2 degrees.
  double w = radiusKm / (std::cos(lat * std::numbers::pi / 180.0) * kKmPerDegree);
  return BoundingBox{lat - d, lat + d, lon - w, lon + w};
}

// Rows count from north to south, columns from west to east. Latitude 0, longitude 0 at zoom 10
// gives 0.5 * 1024 on both axes, tile 512/512.
TileXY latLonToTile(double lat, double lon, int zoom) {
  double n = std::ldexp(1.0, zoom);
  double x = std::floor((lon + 180.0) / 360.0 * n);
  // Beyond the Mercator limit the formula leaves its domain (NaN past the poles); those
  // points belong to the edge rows, which the clamp gives them.
  double phi = std::clamp(lat, -kMercatorMaxLat, kMercatorMaxLat) * std::numbers::pi / 180.0;
  double y = std::floor((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * n);
  return TileXY{clampTile(x, n), clampTile(y, n)};
}

// A negative maxZoom yields an empty range (Max below Min), so loops over it do nothing. Otherwise
// 15 gives 10 to 15, 5 gives just 5, and 80 gives 10 to 62.
ZoomRange zoomRange(int maxZoom) {
  if (maxZoom < 0) return ZoomRange{0, -1};
  int top = std::min(maxZoom, kMaxZoomLevel);
  return ZoomRange{std::min(10, top), top};
}

// Both ends are inclusive: X 3 to 5 and Y 7 to 8 make 3 * 2 = 6 tiles. A product past int64 is
// reported as the maximum, which the download limit then refuses.
std::int64_t TileRange::count() const {
  if (X1 < X0 || Y1 < Y0) return 0;
  std::int64_t r;
  if (__builtin_mul_overflow(X1 - X0 + 1, Y1 - Y0 + 1, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

// Returns one range per zoom level. Input that is not finite gives no ranges, hence a count of 0.
std::vector<TileRange> regionTileRanges(double lat, double lon, double radiusKm, int maxZoom) {
  std::vector<TileRange> out;
  if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(radiusKm)) return out;
  BoundingBox box = getBoundingBox(lat, lon, radiusKm);
  ZoomRange zr = zoomRange(maxZoom);
  for (int z = zr.Min; z <= zr.Max; ++z) {
    // The north-west corner takes the largest latitude because row numbers grow southwards.
    TileXY nw = latLonToTile(box.MaxLat, box.MinLon, z);
    TileXY se = latLonToTile(box.MinLat, box.MaxLon, z);
    out.push_back(TileRange{z, std::min(nw.X, se.X), std::max(nw.X, se.X), std::min(nw.Y, se.Y),
                            std::max(nw.Y, se.Y)});
  }
  return out;
}

std::int64_t regionTileCount(double lat, double lon, double radiusKm, int maxZoom) {
  std::int64_t total = 0;
  for (const auto& r : regionTileRanges(lat, lon, radiusKm, maxZoom)) total = satAdd(total, r.count());
  return total;
}

// An empty text means the count is acceptable; a count equal to the limit still is.
std::string tileCountError(std::int64_t count) {
  if (count <= 0) return std::string(kTileNoTiles);
  if (count > kMaxTilesPerDownload) {
    return fmt::format(
        "Der Bereich umfasst {} Kacheln. Das übersteigt selbst mit schneller Verbindung das Sinnvolle — "
        "bitte in mehreren kleineren Durchgängen laden.",
        count);
  }
  return {};
}

// ---- files ----

fs::path tilesDir() { return db::dataDir() / "tiles"; }

fs::path tilePath(int z, std::int64_t x, std::int64_t y) {
  return tilesDir() / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");
}

// Creates missing parents first, recursing until a folder exists or the path has no further
// parent.
Status makeDirs(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = makeDirs(parent, mode); !st) return st;
  }
  // Several workers may create the same folder at once, so EEXIST is no failure here. The check
  // after it catches a plain file of that name.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return failf("mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  if (!fs::is_directory(dir, ec)) return failf("mkdir {}: not a directory", dir.string());
  return {};
}

// The bytes go to a temporary file in the target's own folder, which is then renamed over the
// target. A reader, or the exists check in the download, thus does not meet a half-written tile.
// createFailed, if given, tells a failed open from later failures.
Status writeFileAtomically(const fs::path& path, std::string_view bytes, bool* createFailed, unsigned mode) {
  if (createFailed) *createFailed = false;
  fs::path tmp = path;
  tmp.replace_filename("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) + "-" +
                       std::to_string(gTempCounter.fetch_add(1)));
  // O_EXCL makes the open fail rather than reuse a file that already has this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (createFailed) *createFailed = true;
    return failf("open {}: {}", tmp.string(), std::strerror(errno));
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was taken; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close and unlink, which may change errno.
      std::string err = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(tmp.c_str());
      return failf("write {}: {}", tmp.string(), err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the rename waits for its result.
  if (::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return failf("close {}: {}", tmp.string(), err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return failf("rename {}: {}", path.string(), err);
  }
  return {};
}

// ---- service ----

TileDownloaderService::TileDownloaderService(TileBaseFn tileBase)
    : tileBase_(tileBase ? std::move(tileBase) : TileBaseFn([] { return config::TileBaseURL(); })) {}

TileDownloaderService::~TileDownloaderService() {
  std::thread task;
  {
    std::lock_guard lock(downloadMu_);
    if (cancel_) cancel_->cancel();
    // The handle is moved out so that the join happens without downloadMu_; the task needs that
    // mutex to finish, and joining under it would deadlock.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void TileDownloaderService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(ctxMu_);
  ctx_ = std::move(ctx);
}

void TileDownloaderService::emit(std::string_view event, const nlohmann::json& payload) {
  WindowContextPtr ctx;
  {
    std::lock_guard lock(ctxMu_);
    // The context is copied so that the event is sent without holding ctxMu_. With no context set
    // the event is dropped.
    ctx = ctx_;
  }
  if (ctx) ctx->emit(event, payload);
}

bool TileDownloaderService::IsDownloading() const {
  std::lock_guard lock(downloadMu_);
  return isDownloading_;
}

// Returns as soon as the task is started; its outcome, including a refused region, arrives as
// events.
Status TileDownloaderService::StartTileDownload(double lat, double lon, double radiusKm, int maxZoom) {
  std::shared_ptr<http::CancelToken> cancel;
  std::thread previous;
  {
    std::lock_guard lock(downloadMu_);
    if (isDownloading_) return fail(std::string(kTileDownloadRunning));
    // Claimed before the lock is released, so a second caller is turned away while this one joins
    // the old thread. The new token is already in place too, so a cancel in that gap reaches the
    // new download.
    isDownloading_ = true;
    cancel = std::make_shared<http::CancelToken>();
    cancel_ = cancel;
    previous = std::move(task_);
  }
  // The previous task has already cleared the flag; only its last step can still run.
  if (previous.joinable()) previous.join();
  // Held across the assignment: even a task that ends at once cannot clear the flag before task_
  // holds its thread.
  std::lock_guard lock(downloadMu_);
  task_ = std::thread([this, lat, lon, radiusKm, maxZoom, cancel] { runDownload(lat, lon, radiusKm, maxZoom, cancel); });
  return {};
}

// Only signals. IsDownloading stays true until the workers have stopped and the task has finished.
void TileDownloaderService::CancelTileDownload() {
  std::lock_guard lock(downloadMu_);
  if (cancel_) cancel_->cancel();
}

void TileDownloaderService::runDownload(double lat, double lon, double radiusKm, int maxZoom,
                                        std::shared_ptr<http::CancelToken> cancel) {
  // Must run on each way out, or later starts would be refused. It cancels the token itself, so
  // the outcome has to be read from the token before this call.
  auto finish = [&] {
    {
      std::lock_guard lock(downloadMu_);
      isDownloading_ = false;
    }
    cancel->cancel();  // releases whatever still waits on this download
  };

  // The count comes first, so a region far too large never builds its job list.
  std::vector<TileRange> ranges = regionTileRanges(lat, lon, radiusKm, maxZoom);
  std::int64_t total = 0;
  for (const auto& r : ranges) total = satAdd(total, r.count());
  if (std::string refused = tileCountError(total); !refused.empty()) {
    emit("tile_download_error", refused);
    finish();
    return;
  }

  std::vector<TileJob> jobs;
  // The total has passed the limit check, so the cast and the allocation are bounded.
  jobs.reserve(static_cast<size_t>(total));
  for (const auto& r : ranges) {
    for (std::int64_t x = r.X0; x <= r.X1; ++x) {
      for (std::int64_t y = r.Y0; y <= r.Y1; ++y) jobs.push_back(TileJob{r.Z, x, y});
    }
  }

  emit("tile_download_start", nlohmann::json{{"total", total}});
  // One server for the whole job, even if the address is changed meanwhile.
  const std::string base = tileBase_();

  http::ClientOptions opts;
  opts.timeout = kRequestTimeout;
  opts.useAppUserAgent = true;
  opts.maxIdle = 32;
  opts.maxIdlePerHost = 16;
  opts.idleTimeout = std::chrono::seconds(30);
  http::Client client(opts);

  std::mutex countersMu;  // guards the three counters and orders the progress events
  std::int64_t completed = 0, skipped = 0, failed = 0;
  // The caller holds countersMu, so the four numbers of an event belong together.
  auto progress = [&] {
    emit("tile_download_progress",
         nlohmann::json{{"completed", completed}, {"total", total}, {"skipped", skipped}, {"failed", failed}});
  };
  // Takes countersMu itself and must not be called with it held.
  auto countFailed = [&] {
    std::lock_guard lock(countersMu);
    ++failed;
    progress();
  };

  // Hands each index to one worker. Relaxed order is enough because the job list is complete
  // before the threads start and does not change afterwards.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (cancel->cancelled()) return;
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= jobs.size()) return;
      const TileJob& job = jobs[i];
      fs::path path = tilePath(job.Z, job.X, job.Y);

      std::error_code ec;
      // A tile already on disk counts as completed and as skipped. With 10 tiles, 4 present and 1
      // failing, a full run ends with completed 9, skipped 4, failed 1.
      if (fs::exists(path, ec)) {
        std::lock_guard lock(countersMu);
        ++completed;
        ++skipped;
        progress();
        continue;
      }
      if (auto made = makeDirs(path.parent_path(), 0755); !made) {
        log::error("[Downloader] failed to create directory",
                   {{"path", path.parent_path().string()}, {"err", made.error().message}});
        countFailed();
        continue;
      }

      std::string url = fmt::format("{}/{}/{}/{}.png", base, job.Z, job.X, job.Y);
      if (auto parsed = http::parseURL(url); !parsed) {
        log::error("[Downloader] failed to create HTTP request", {{"url", url}, {"err", parsed.error().message}});
        countFailed();
        continue;
      }
      http::Request req;
      req.url = url;
      // The shared token goes with the request as well, besides the check between tiles.
      req.cancel = cancel;
      auto resp = client.send(std::move(req));
      if (!resp) {
        log::warn("[Downloader] network error", {{"url", url}, {"err", resp.error().message}});
        countFailed();
        continue;
      }
      // Only a 200 answer is stored, so an error page does not end up as a tile that later runs
      // would skip.
      if (resp->status != 200) {
        log::warn("[Downloader] HTTP error", {{"status", resp->status}, {"url", url}});
        countFailed();
        continue;
      }
      bool createFailed = false;
      if (auto saved = writeFileAtomically(path, resp->body, &createFailed); !saved) {
        log::error(createFailed ? "[Downloader] failed to create file" : "[Downloader] failed to save tile",
                   {{"path", path.string()}, {"err", saved.error().message}});
        countFailed();
        continue;
      }
      std::lock_guard lock(countersMu);
      ++completed;
      progress();
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(kTileWorkers);
  for (int i = 0; i < kTileWorkers; ++i) workers.emplace_back(worker);
  // The workers use this function's locals by reference, so they must end before it returns. After
  // the join the counters can be read without the lock.
  for (auto& t : workers) t.join();

  if (cancel->cancelled()) {
    emit("tile_download_cancelled", std::string(kTileCancelled));
  } else {
    emit("tile_download_complete", nlohmann::json{{"completed", completed}, {"skipped", skipped}, {"failed", failed}});
  }
  finish();
}

// Gives the bare count without the download limit, so the result may be one that StartTileDownload
// refuses.
std::int64_t TileDownloaderService::EstimateTileCount(double lat, double lon, double radiusKm, int maxZoom) const {
  return regionTileCount(lat, lon, radiusKm, maxZoom);
}

bool TileDownloaderService::CheckTileExists(double lat, double lon, int zoom) const {
  if (zoom < 0 || zoom > kMaxZoomLevel || !std::isfinite(lat) || !std::isfinite(lon)) return false;
  TileXY t = latLonToTile(lat, lon, zoom);
  std::error_code ec;
  return fs::exists(tilePath(zoom, t.X, t.Y), ec);
}

// Counts regular entries of whatever name, not just tiles. A missing folder gives zeros, and an
// error while walking ends the walk with the sums so far.
nlohmann::json TileDownloaderService::GetCacheStats() const {
  std::int64_t count = 0;
  std::uintmax_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(tilesDir(), fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entryEc;
    if (it->is_directory(entryEc) || entryEc) continue;
    auto size = it->file_size(entryEc);
    if (entryEc) continue;  // unreadable entries are skipped
    bytes += size;
    ++count;
  }
  return nlohmann::json{{"count", count}, {"size_mb", static_cast<double>(bytes) / 1024.0 / 1024.0}};
}

Status TileDownloaderService::DeleteTilesForRegion(double lat, double lon, double radiusKm, int maxZoom) {
  // Walks what is on disk and matches it against the region's ranges: the same files as
  // visiting every tile of the ranges, without millions of checks for a large region.
  std::int64_t count = 0;
  for (const auto& r : regionTileRanges(lat, lon, radiusKm, maxZoom)) {
    std::error_code ec;
    fs::path zoomDir = tilesDir() / std::to_string(r.Z);
    for (fs::directory_iterator xs(zoomDir, ec); !ec && xs != fs::directory_iterator(); xs.increment(ec)) {
      std::int64_t x = 0;
      // Folders whose names are not plain column numbers are left alone, as are columns outside
      // the range.
      if (!parseCanonical(xs->path().filename().string(), x) || x < r.X0 || x > r.X1) continue;
      // Collected first and removed after the walk, because deleting entries during a directory
      // iteration leaves open what the iterator still returns.
      std::vector<fs::path> victims;
      std::error_code yec;
      for (fs::directory_iterator ys(xs->path(), yec); !yec && ys != fs::directory_iterator(); ys.increment(yec)) {
        std::string name = ys->path().filename().string();
        if (!name.ends_with(".png")) continue;
        std::int64_t y = 0;
        // The length minus 4 cuts off ".png", so "512.png" is matched as row 512.
        if (!parseCanonical(std::string_view(name).substr(0, name.size() - 4), y) || y < r.Y0 || y > r.Y1) continue;
        victims.push_back(ys->path());
      }
      for (const auto& v : victims) {
        std::error_code rmEc;
        fs::remove(v, rmEc);  // a failed removal is ignored, the tile still counted
        ++count;
      }
    }
  }
  log::info("[TileDownloader] region tiles deleted", {{"count", static_cast<long long>(count)}});
  return {};
}

Status TileDownloaderService::ClearCache() {
  std::error_code ec;
  fs::remove_all(tilesDir(), ec);
  // The empty folder is put back, and the returned status is that of this step.
  return makeDirs(tilesDir(), 0755);
}

}  // namespace quorvel
