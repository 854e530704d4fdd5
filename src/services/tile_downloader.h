// Offline base-map tiles: the tile maths of a circular region, the cache layout on disk,
// and the one-at-a-time background download with sixteen workers over one job queue.
//
// Cache layout: <data folder>/tiles/<z>/<x>/<y>.png, decimal numbers without leading
// zeros, Web Mercator numbering (2^z columns and rows, column 0 at -180°, row 0 north).
// Only bodies fetched with status 200 are stored; every file is written to a temporary
// name in the same folder and renamed into place, so no reader ever sees half a tile.
//
// Events: "tile_download_start" {"total"}, "tile_download_progress" {"completed",
// "total", "skipped", "failed"} (one per processed tile, sent under the counters' lock so
// the counters never decrease), "tile_download_complete" {"completed", "skipped",
// "failed"}, "tile_download_cancelled" and "tile_download_error" (texts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/http_client.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

inline constexpr int kTileWorkers = 16;
inline constexpr std::int64_t kMaxTilesPerDownload = 300000;  // exactly this many is allowed
inline constexpr std::string_view kTileDownloadRunning = "a tile download is already running";
inline constexpr std::string_view kTileNoTiles = "Keine Kacheln im gewählten Bereich gefunden.";
inline constexpr std::string_view kTileCancelled = "Download wurde abgebrochen.";

struct TileJob {
  int Z = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
};

// Degrees: half-height radius/111, half-width radius/(cos(lat)·111).
struct BoundingBox {
  double MinLat = 0, MaxLat = 0, MinLon = 0, MaxLon = 0;
};
BoundingBox getBoundingBox(double lat, double lon, double radiusKm);

struct TileXY {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};
// The tile containing the point at zoom z, clamped into 0..2^z-1. Latitudes beyond the
// Mercator limit (about ±85.05°) fall into the first or last row.
TileXY latLonToTile(double lat, double lon, int zoom);

// Zoom levels of a download: from min(10, maxZoom) to maxZoom. Empty for a negative
// maxZoom; levels above 62 have no 64-bit tile numbers and are left out.
struct ZoomRange {
  int Min = 0;
  int Max = -1;
  bool empty() const { return Max < Min; }
};
ZoomRange zoomRange(int maxZoom);

// The tiles of a region at one zoom level: every column X0..X1 and row Y0..Y1.
struct TileRange {
  int Z = 0;
  std::int64_t X0 = 0, X1 = -1, Y0 = 0, Y1 = -1;
  std::int64_t count() const;  // saturates instead of overflowing
};
// One range per zoom level in ascending order; none for non-finite arguments.
std::vector<TileRange> regionTileRanges(double lat, double lon, double radiusKm, int maxZoom);
// Sum of the ranges' counts (saturating).
std::int64_t regionTileCount(double lat, double lon, double radiusKm, int maxZoom);

// The error event's text for a job count that must not start a download (none, or more
// than kMaxTilesPerDownload); empty when the count may start.
std::string tileCountError(std::int64_t count);

// <data folder>/tiles and a tile's file in it (shared with the local map server).
std::filesystem::path tilesDir();
std::filesystem::path tilePath(int z, std::int64_t x, std::int64_t y);

// Creates the folder and its parents with the given permission bits (before the umask).
Status makeDirs(const std::filesystem::path& dir, unsigned mode = 0755);

// Writes the bytes to a temporary file beside `path` (permission bits `mode` before the
// umask) and renames it into place, so a reader sees the old file or the whole new one.
// On failure nothing is left behind; createFailed tells whether the temporary file could
// not even be created.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, bool* createFailed = nullptr,
                           unsigned mode = 0666);

class TileDownloaderService {
 public:
  // Answers the tile server's base address; asked once per download. Empty: the
  // configuration's address (QUORVEL_TILE_BASE_URL or the built-in server).
  using TileBaseFn = std::function<std::string()>;
  explicit TileDownloaderService(TileBaseFn tileBase = {});
  ~TileDownloaderService();  // cancels a running download and waits for its end
  TileDownloaderService(const TileDownloaderService&) = delete;
  TileDownloaderService& operator=(const TileDownloaderService&) = delete;

  void SetContext(WindowContextPtr ctx);

  // Starts the background download and returns at once; fails while one runs.
  Status StartTileDownload(double lat, double lon, double radiusKm, int maxZoom);
  // Aborts the running download (requests in flight included); no effect when idle.
  void CancelTileDownload();
  std::int64_t EstimateTileCount(double lat, double lon, double radiusKm, int maxZoom) const;
  bool CheckTileExists(double lat, double lon, int zoom) const;
  // {"count": files, "size_mb": bytes / 1024 / 1024}
  nlohmann::json GetCacheStats() const;
  Status DeleteTilesForRegion(double lat, double lon, double radiusKm, int maxZoom);
  Status ClearCache();

  // True from a successful start until the background task has ended (after its last event).
  bool IsDownloading() const;

 private:
  void runDownload(double lat, double lon, double radiusKm, int maxZoom, std::shared_ptr<http::CancelToken> cancel);
  void emit(std::string_view event, const nlohmann::json& payload);

  TileBaseFn tileBase_;
  mutable std::mutex downloadMu_;  // guards isDownloading_, cancel_, task_
  bool isDownloading_ = false;
  std::shared_ptr<http::CancelToken> cancel_;  // of the last download; kept after its end
  std::thread task_;

  std::mutex ctxMu_;  // guards ctx_
  WindowContextPtr ctx_;
};

}  // namespace quorvel
