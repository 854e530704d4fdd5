// The facade `App`: the one object whose methods the page calls through the bridge
// (app/method_table.h maps names to these methods). It holds the services, forwards each
// call unchanged and adds only: plug-in hooks after successful spot changes, the dialogs,
// the window size, the plug-in request guard and the search filter copy.
//
// Concurrency: methods run on many bridge threads at once. The facade keeps no mutable
// state after start-up except the shell and window context, set once by startup() and
// guarded by ctxMu_; each service guards its own state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plugin_hooks.h"
#include "app/sync_control.h"
#include "app/shell.h"
#include "models/records.h"
#include "services/cadastre_service.h"
#include "services/clipboard_service.h"
#include "services/export_service.h"
#include "services/geocode_service.h"
#include "services/import/import_service.h"
#include "services/media_service.h"
#include "services/osint_search.h"
#include "services/plugin_service.h"
#include "services/recherche_service.h"
#include "services/security_service.h"
#include "services/spot_service.h"
#include "services/tile_downloader.h"
#include "services/tile_source.h"
#include "services/tour_service.h"
#include "services/update_service.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel::app {

// The plug-in gateway as the facade sees it (process-wide; reached without a field).
class PluginGateway {
 public:
  virtual ~PluginGateway() = default;
  virtual Result<std::string> sessionTokenFor(const std::string& pluginName) = 0;
  virtual Result<nlohmann::json> request(const std::string& token, const std::string& method,
                                         const nlohmann::json& params) = 0;
  // No session for that name: ["READ_ONLY"].
  virtual std::vector<std::string> permissionsFor(const std::string&) { return {"READ_ONLY"}; }
  // The shell that answers the gateway's file dialog, once it exists.
  virtual void attachShell(Shell*) {}
};

struct AppOptions {
  std::shared_ptr<PluginHooks> hooks;      // null: NullPluginHooks
  std::shared_ptr<PluginGateway> gateway;  // null: no plug-in is loaded
  std::filesystem::path settingsPath;      // empty: settings.json of the data folder
  std::shared_ptr<ClipboardReader> clipboardReader;  // null: no desktop clipboard
  std::shared_ptr<SyncControl> sync;  // null: no LAN sync server (start fails)
  // Built before the facade (it loads the plug-ins at once); also the hooks when `hooks` is
  // null. Null: no plug-in service (its methods answer empty).
  std::shared_ptr<services::PluginService> plugins;
  // Ends the program through the shell's own stop path, from any thread, once an update's
  // swap script runs (ApplyUpdate). Null: the process exits at once.
  std::function<void()> quit;
};

class App {
 public:
  // Builds the services in their start-up order (NewApp).
  explicit App(AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once by the shell when the page context exists: hands the context to the
  // services and applies the saved window size.
  void startup(WindowContextPtr ctx, Shell* shell);

  // Spots, search and tours.
  Result<int64_t> CreateSpot(const Spot& spot);
  // Many spots in one transaction, all or nothing; onSpotCreate fires for each after the
  // commit, none when it fails. The IDs in the given order.
  Result<std::vector<int64_t>> CreateSpots(const std::vector<Spot>& spots);
  Result<std::optional<Spot>> GetSpotByID(int64_t id);
  Result<std::vector<Spot>> GetAllSpots();
  // The same catalogue as a table (the page's list: half the bytes).
  Result<SpotTable> GetSpotTable();
  Status UpdateSpot(const Spot& spot);
  Status DeleteSpot(int64_t id);
  Result<std::vector<Spot>> SearchSpots(const std::string& query, const SearchFilters& filters);
  // The IDs SearchSpots would answer, ascending: the page shows its own copies of those
  // spots in the list's order, so a search of 10,000 hits moves no records.
  Result<std::vector<int64_t>> SearchSpotIDs(const std::string& query, const SearchFilters& filters);
  Result<int64_t> CreateTour(const Tour& tour);
  Result<std::optional<Tour>> GetTourByID(int64_t id);
  Result<std::vector<Tour>> GetAllTours();
  // {"<tour id>": member count} for tours with members: the tour list's badges without
  // reading every tour's spots.
  Result<std::map<std::string, int64_t>> GetTourSpotCounts();
  Status UpdateTour(const Tour& tour);
  Status DeleteTour(int64_t id);
  Status UpdateTourSpots(int64_t tourId, const std::vector<int64_t>& spotIds);

  // Media and export.
  Result<Media> AddMediaFromLocalPath(int64_t spotId, const std::string& sourcePath, const std::string& mediaType);
  Result<std::vector<Media>> GetMediaForSpot(int64_t spotId);
  Status DeleteMedia(int64_t id, const std::string& storedPath);
  Status ExportTourToGPX(int64_t tourId, const std::string& path);
  Status ExportTourToKML(int64_t tourId, const std::string& path);
  // Places from a GPX, KML/KMZ, GeoJSON or CSV file: the preview with likely duplicates,
  // then the chosen ones in one transaction; onSpotCreate fires for each after the commit.
  Result<ImportPreview> PreviewImport(const std::string& path, bool routesAndTracks);
  Result<std::vector<int64_t>> ImportSpots(const std::string& path, const ImportChoices& choices);

  // Offline tiles, cadastre and address search.
  Status StartTileDownload(double lat, double lon, double radiusKm, int maxZoom);
  void CancelTileDownload();
  Result<nlohmann::json> GetCacheStats();
  Status ClearCache();
  Status DeleteTilesForRegion(double lat, double lon, double radiusKm, int maxZoom);
  bool CheckTileExists(double lat, double lon, int zoom);
  int64_t EstimateTileCount(double lat, double lon, double radiusKm, int maxZoom);
  Result<CadastreInfo> LookupCadastre(double lat, double lon);
  Result<std::vector<GeocodeResult>> SearchAddress(const std::string& query);

  // Research records.
  Result<std::vector<SpotSource>> GetSourcesForSpot(int64_t spotId);
  Result<int64_t> CreateSource(const SpotSource& source);
  Status UpdateSource(const SpotSource& source);
  Status DeleteSource(int64_t id);
  Result<std::vector<SpotWaypoint>> GetWaypointsForSpot(int64_t spotId);
  Result<int64_t> CreateWaypoint(const SpotWaypoint& wp);
  Status UpdateWaypoint(const SpotWaypoint& wp);
  Status DeleteWaypoint(int64_t id);

  // Dialogs.
  Result<std::string> SelectSaveFile(const std::string& title, const std::string& defaultName,
                                     const std::string& pattern);
  Result<std::string> SelectOpenImageFile();
  Result<std::vector<std::string>> SelectOpenImageFiles();
  // The open dialog for a file of places to import; "" when cancelled.
  Result<std::string> SelectImportFile();
  void ShowInfoDialog(const std::string& title, const std::string& message);
  void ShowErrorDialog(const std::string& title, const std::string& message);

  // Security, settings and window.
  bool IsAppLocked();
  bool IsLockEnabled();
  Result<bool> UnlockApp(const std::string& password);
  Status EnableLock(const std::string& password);
  Status DisableLock(const std::string& password);
  HomeLocation GetHomeLocation();
  void SetHomeLocation(const std::string& label, double lat, double lon);
  bool IsClipboardMonitorEnabled();
  void SetClipboardMonitorEnabled(bool on);
  std::string GetWindowSizeSetting();
  void SetWindowSizeSetting(const std::string& size);
  std::map<std::string, double> GetDefaultMapCenter();
  std::string GetAppVersion();
  // {"nrw_wms_base", "osm_tile_base", "carto_base"}: the page builds its layers from these.
  std::map<std::string, std::string> GetMapBases();
  // The tile server in use: {"url", "source" ("env", "settings" or "default"),
  // "attribution", "setting" (the stored address)}.
  TileSource GetTileSource();
  // Checks and stores the user's tile server address; empty returns to the default.
  Status SetTileSource(const std::string& url);
  // The address tiles are fetched from now (the downloader and the local map server).
  std::string TileBaseURL();

  // LAN sync server for a companion device.
  Result<std::string> StartSyncServer(const std::string& password);
  void StopSyncServer();
  bool IsSyncServerRunning();
  std::string GetSyncURL();
  // What the last exchange with the companion did (null before any); for the panel.
  nlohmann::json GetLastSyncSummary();

  // Plug-ins.
  Result<nlohmann::json> PluginRequest(const std::string& pluginName, const std::string& method,
                                       const nlohmann::json& params);
  std::vector<std::string> GetPluginPermissions(const std::string& pluginName);
  std::vector<std::string> GetLoadedPlugins();
  // Opens the plug-ins folder in the desktop's file manager; not waited for.
  void OpenPluginsFolder();
  // Reloads every plug-in; a failure is logged only.
  void ReloadPlugins();
  void TogglePlugin(const std::string& name, bool enabled);
  bool IsPluginEnabled(const std::string& name);
  std::vector<services::UIComponent> GetRegisteredUIComponents();

  // Place finder.
  std::vector<SearchCategory> GetOSINTCategories();
  Result<std::vector<OSINTResult>> SearchOSINT(double lat, double lon, double radiusKm,
                                               const std::vector<std::string>& categories);
  Result<std::vector<OSINTResult>> SearchOSINTOffline(double lat, double lon, double radiusKm,
                                                      const std::vector<std::string>& categories);
  nlohmann::json GetOSINTOfflineStats();
  Status ClearOSINTCache();

  // ---- Services of later issues: add their facade methods here. ----
  // Sync and updates: StartSyncServer, StopSyncServer, IsSyncServerRunning, GetSyncURL,
  //   CheckForUpdate, DownloadUpdate, IsUpdateReady, ApplyUpdate.

  // Updates. The check never fails (its failures are in "error"); the download runs on the
  // caller's thread and reports progress through events.
  Result<nlohmann::json> CheckForUpdate();
  Status DownloadUpdate();
  bool IsUpdateReady();
  Status ApplyUpdate();

  SecurityService& security() { return *securityService_; }

 private:
  Shell* shell();

  std::mutex ctxMu_;  // guards ctx_ and shell_ (set once by startup)
  WindowContextPtr ctx_;
  Shell* shell_ = nullptr;

  std::shared_ptr<PluginHooks> hooks_;
  std::shared_ptr<PluginGateway> gateway_;
  std::shared_ptr<SyncControl> sync_;

  // Stateless.
  SpotService spotService_;
  TourService tourService_;
  MediaService mediaService_;
  ExportService exportService_;

  // In start-up order; those of later issues are added at their place.
  std::unique_ptr<TileDownloaderService> tileDownloaderService_;  // 1.
  std::unique_ptr<SecurityService> securityService_;             // 2.
  std::shared_ptr<services::PluginService> pluginService_;  // 3. (null in some tests)
  // 4. syncServerService_
  std::unique_ptr<RechercheService> rechercheService_;  // 5.
  std::unique_ptr<ClipboardService> clipboardService_;  // 6.
  std::unique_ptr<OSINTSearchService> osintSearchService_;  // 7.
  std::unique_ptr<CadastreService> cadastreService_;  // 8.
  std::unique_ptr<GeocodeService> geocodeService_;    // 9.
  std::unique_ptr<UpdateService> updateService_;  // 10.
};

}  // namespace quorvel::app
