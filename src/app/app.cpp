/*
 * Builds the services and passes page calls on to them, turning a missing shell, gateway, sync
 * server or plug-in service into an error, an empty answer or no action. The constructor wires the
 * services together through callbacks, and startup() later hands them the window context, so
 * dialogs work only after it. Spot changes go to the store first and reach the plug-in hooks only
 * when the store reports success. The tile address is resolved anew from the security service's
 * settings on each request, which is how the downloader learns of a change.
 */
#include "app/app.h"

#include "config/config.h"
#include "logger/logger.h"

namespace quorvel::app {
namespace {

// Each entry pairs the label the user sees with the patterns that filter the files, separated by
// semicolons.
const std::vector<DialogFilter> kImageFilters = {
    {"Bilder (*.jpg, *.png, *.webp, *.jpeg)", "*.jpg;*.jpeg;*.png;*.webp"}};
const std::vector<DialogFilter> kImportFilters = {
    {"Ortsdateien (*.gpx, *.kml, *.kmz, *.geojson, *.json, *.csv)", "*.gpx;*.kml;*.kmz;*.geojson;*.json;*.csv;*.txt"}};

// Without a desktop clipboard (browser mode, tests) the monitor never reports.
class NoClipboard final : public ClipboardReader {
 public:
  // An empty text is returned as a success, so having no clipboard does not look like a read
  // error.
  Result<std::string> readText() override { return std::string(); }
};

// Spot changes reach the plug-ins' hooks on the calling thread.
class ServiceHooks final : public PluginHooks {
 public:
  // Shared ownership keeps the plug-in service alive for as long as these hooks exist.
  explicit ServiceHooks(std::shared_ptr<services::PluginService> service) : service_(std::move(service)) {}
  void fire(std::string_view hookName, const nlohmann::json& payload) override {
    service_->EmitEvent(hookName, payload);
  }

 private:
  std::shared_ptr<services::PluginService> service_;
};

// Hooks given explicitly win over the plug-in service. The last case is an object that stands for
// no hooks, so the spot methods can call hooks_->fire without a null check.
std::shared_ptr<PluginHooks> hooksFor(const AppOptions& options) {
  if (options.hooks) return options.hooks;
  if (options.plugins) return std::make_shared<ServiceHooks>(options.plugins);
  return std::make_shared<NullPluginHooks>();
}

}  // namespace

// hooksFor reads only the hooks and plugins options, and neither is moved from here. Members are
// built in the order of their declaration, so the downloader exists before securityService_, which
// its callback reaches through TileBaseURL(). The callback must therefore not run while the
// downloader is being constructed.
App::App(AppOptions options)
    : hooks_(hooksFor(options)),
      gateway_(std::move(options.gateway)),
      sync_(std::move(options.sync)),
      tileDownloaderService_(std::make_unique<TileDownloaderService>([this] { return TileBaseURL(); })),
      securityService_(std::make_unique<SecurityService>(options.settingsPath)),
      pluginService_(options.plugins),
      rechercheService_(std::make_unique<RechercheService>()) {
  // The raw pointer stays valid for the clipboard service's whole life: clipboardService_ is
  // declared after securityService_ and so is destroyed before it. The setting is read at each
  // call of the lambda and not fixed here.
  SecurityService* security = securityService_.get();
  clipboardService_ = std::make_unique<ClipboardService>(
      [security] { return security->IsClipboardMonitorEnabled(); },
      options.clipboardReader ? options.clipboardReader : std::make_shared<NoClipboard>());
  osintSearchService_ = std::make_unique<OSINTSearchService>();  // own client, 90 s
  cadastreService_ = std::make_unique<CadastreService>();  // own client, 45 s
  geocodeService_ = std::make_unique<GeocodeService>();    // own client, 20 s
  // Options not named here keep their defaults; only the way to end the program comes from the
  // caller.
  updateService_ = std::make_unique<UpdateService>(UpdateServiceOptions{.quit = options.quit});  // own client, 30 min
}

// The lock covers only the two fields. It is released before the services are called, so other
// threads can use shell() meanwhile, and the fields are already set when the clipboard monitor may
// start. A null shell is allowed: the gateway still receives it, and only the window size is
// skipped.
void App::startup(WindowContextPtr ctx, Shell* shell) {
  {
    std::lock_guard lock(ctxMu_);
    ctx_ = ctx;
    shell_ = shell;
  }
  tileDownloaderService_->SetContext(ctx);
  securityService_->SetContext(ctx);
  if (pluginService_) pluginService_->SetContext(ctx);
  rechercheService_->SetContext(ctx);
  clipboardService_->SetContext(ctx);  // starts the monitor when its setting is on
  osintSearchService_->SetContext(ctx);
  cadastreService_->SetContext(ctx);
  geocodeService_->SetContext(ctx);
  updateService_->SetContext(ctx);
  if (gateway_) gateway_->attachShell(shell);
  if (shell) shell->applyWindowSize(securityService_->GetWindowSize());
}

// Returns the pointer and drops the lock, so an open dialog does not hold up other callers. The
// result is null until startup() has supplied a shell, and callers must check for that.
Shell* App::shell() {
  std::lock_guard lock(ctxMu_);
  return shell_;
}

// ---- Spots, search and tours ----

Result<int64_t> App::CreateSpot(const Spot& spot) {
  Spot copy = spot;  // the store may not change the caller's record
  auto id = spotService_.CreateSpot(copy);
  if (id) {
    // The hook sees the caller's record plus the new ID. Whatever the store changed in its own
    // copy is not part of the payload.
    Spot payload = spot;
    payload.ID = *id;
    hooks_->fire("onSpotCreate", nlohmann::json(payload));
  }
  return id;
}

Result<std::vector<int64_t>> App::CreateSpots(const std::vector<Spot>& spots) {
  // The size serves as the mark for "no particular spot", since it is one past the last valid
  // index.
  size_t failedAt = spots.size();
  auto ids = spotService_.CreateSpots(spots, &failedAt);
  if (!ids) {
    // With three spots and failedAt 1, the message reads "failed to create spot 2 of 3" and names
    // its Codename. If failedAt is still 3, the failure belongs to no single spot, and the store's
    // error goes back as it is.
    if (failedAt < spots.size())
      return wrap(fmt::format("failed to create spot {} of {} (\"{}\")", failedAt + 1, spots.size(),
                              spots[failedAt].Codename),
                  ids.error());
    return std::unexpected(ids.error());
  }
  // IDs and spots share their order, so index i joins them. The ID is written into the JSON, which
  // leaves the caller's list untouched.
  for (size_t i = 0; i < spots.size(); ++i) {
    nlohmann::json payload = spots[i];
    payload["id"] = (*ids)[i];
    hooks_->fire("onSpotCreate", payload);
  }
  return ids;
}

Result<std::optional<Spot>> App::GetSpotByID(int64_t id) { return spotService_.GetSpotByID(id); }
Result<std::vector<Spot>> App::GetAllSpots() { return spotService_.GetAllSpots(); }
Result<SpotTable> App::GetSpotTable() {
  auto all = spotService_.GetAllSpots();
  if (!all) return std::unexpected(std::move(all.error()));
  // The list is moved into the table, so the whole catalogue is not copied a second time.
  return SpotTable{std::move(*all)};
}

Status App::UpdateSpot(const Spot& spot) {
  Spot copy = spot;
  auto st = spotService_.UpdateSpot(copy);
  // The payload is the record as the caller sent it, not the copy that was handed to the store.
  if (st) hooks_->fire("onSpotUpdate", nlohmann::json(spot));
  return st;
}

Status App::DeleteSpot(int64_t id) {
  auto st = spotService_.DeleteSpot(id);
  // The payload is the bare ID as a JSON number, unlike the full record that the create and update
  // hooks receive.
  if (st) hooks_->fire("onSpotDelete", nlohmann::json(id));
  return st;
}

Result<std::vector<Spot>> App::SearchSpots(const std::string& query, const SearchFilters& filters) {
  return spotService_.SearchSpots(query, filters);
}

Result<std::vector<int64_t>> App::SearchSpotIDs(const std::string& query, const SearchFilters& filters) {
  return spotService_.SearchSpotIDs(query, filters);
}

Result<int64_t> App::CreateTour(const Tour& tour) {
  // Zero stands where UpdateTour passes tour.ID, so an ID set in the incoming record has no effect
  // on creation.
  return tourService_.CreateTour(0, tour.Title, tour.PlannedDate, tour.Description);
}
Result<std::optional<Tour>> App::GetTourByID(int64_t id) { return tourService_.GetTourByID(id); }
Result<std::vector<Tour>> App::GetAllTours() { return tourService_.GetAllTours(); }
Result<std::map<std::string, int64_t>> App::GetTourSpotCounts() {
  auto counts = tourService_.CountTourSpots();
  if (!counts) return std::unexpected(counts.error());
  std::map<std::string, int64_t> out;
  // JSON object keys must be strings, hence the conversion. The map then sorts as text, so tour
  // "10" comes before tour "2".
  for (const auto& [id, n] : *counts) out.emplace(std::to_string(id), n);
  return out;
}
Status App::UpdateTour(const Tour& tour) {
  // Only the ID, title, date and description are passed on; a tour's members change through
  // UpdateTourSpots.
  return tourService_.UpdateTour(tour.ID, tour.Title, tour.PlannedDate, tour.Description);
}
Status App::DeleteTour(int64_t id) { return tourService_.DeleteTour(id); }
Status App::UpdateTourSpots(int64_t tourId, const std::vector<int64_t>& spotIds) {
  return tourService_.UpdateTourSpots(tourId, spotIds);
}

// ---- Media and export ----

Result<Media> App::AddMediaFromLocalPath(int64_t spotId, const std::string& sourcePath, const std::string& mediaType) {
  return mediaService_.AddMediaFromLocalPath(spotId, sourcePath, mediaType);
}
Result<std::vector<Media>> App::GetMediaForSpot(int64_t spotId) { return mediaService_.GetMediaForSpot(spotId); }
Status App::DeleteMedia(int64_t id, const std::string& storedPath) { return mediaService_.DeleteMedia(id, storedPath); }
Status App::ExportTourToGPX(int64_t tourId, const std::string& path) { return exportService_.ExportTourToGPX(tourId, path); }
Status App::ExportTourToKML(int64_t tourId, const std::string& path) { return exportService_.ExportTourToKML(tourId, path); }

Result<ImportPreview> App::PreviewImport(const std::string& path, bool routesAndTracks) {
  // A new ImportService serves each call, so the facade keeps nothing between preview and import.
  // ImportSpots is given the path again along with the choices.
  return ImportService{}.PreviewImport(path, routesAndTracks);
}

Result<std::vector<int64_t>> App::ImportSpots(const std::string& path, const ImportChoices& choices) {
  auto created = ImportService{}.ImportSpots(path, choices);
  if (!created) return std::unexpected(created.error());
  std::vector<int64_t> ids;
  ids.reserve(created->size());
  // The service's records already carry their IDs, so they go to the hooks as they are. The
  // returned IDs follow the order of those records.
  for (const auto& s : *created) {
    hooks_->fire("onSpotCreate", nlohmann::json(s));
    ids.push_back(s.ID);
  }
  return ids;
}

// ---- Offline tiles, cadastre and address search ----

Status App::StartTileDownload(double lat, double lon, double radiusKm, int maxZoom) {
  // A successful answer means the download has begun, not that it is finished: progress and the
  // end arrive as events on the window context.
  return tileDownloaderService_->StartTileDownload(lat, lon, radiusKm, maxZoom);
}
void App::CancelTileDownload() { tileDownloaderService_->CancelTileDownload(); }
Result<nlohmann::json> App::GetCacheStats() { return tileDownloaderService_->GetCacheStats(); }
Status App::ClearCache() { return tileDownloaderService_->ClearCache(); }
Status App::DeleteTilesForRegion(double lat, double lon, double radiusKm, int maxZoom) {
  return tileDownloaderService_->DeleteTilesForRegion(lat, lon, radiusKm, maxZoom);
}
bool App::CheckTileExists(double lat, double lon, int zoom) {
  return tileDownloaderService_->CheckTileExists(lat, lon, zoom);
}
int64_t App::EstimateTileCount(double lat, double lon, double radiusKm, int maxZoom) {
  return tileDownloaderService_->EstimateTileCount(lat, lon, radiusKm, maxZoom);
}
Result<CadastreInfo> App::LookupCadastre(double lat, double lon) { return cadastreService_->LookupCadastre(lat, lon); }
Result<std::vector<GeocodeResult>> App::SearchAddress(const std::string& query) {
  return geocodeService_->SearchAddress(query);
}

// ---- Research records ----

Result<std::vector<SpotSource>> App::GetSourcesForSpot(int64_t spotId) {
  return rechercheService_->GetSourcesForSpot(spotId);
}
Result<int64_t> App::CreateSource(const SpotSource& s) { return rechercheService_->CreateSource(s); }
Status App::UpdateSource(const SpotSource& s) { return rechercheService_->UpdateSource(s); }
Status App::DeleteSource(int64_t id) { return rechercheService_->DeleteSource(id); }
Result<std::vector<SpotWaypoint>> App::GetWaypointsForSpot(int64_t spotId) {
  return rechercheService_->GetWaypointsForSpot(spotId);
}
Result<int64_t> App::CreateWaypoint(const SpotWaypoint& wp) { return rechercheService_->CreateWaypoint(wp); }
Status App::UpdateWaypoint(const SpotWaypoint& wp) { return rechercheService_->UpdateWaypoint(wp); }
Status App::DeleteWaypoint(int64_t id) { return rechercheService_->DeleteWaypoint(id); }

// ---- Dialogs ----

Result<std::string> App::SelectSaveFile(const std::string& title, const std::string& defaultName,
                                        const std::string& pattern) {
  Shell* s = shell();
  if (!s) return fail("no window to show the dialog");
  // The pattern appears twice, once for the user and once as the filter: "*.gpx" gives the label
  // "Export-Dateien (*.gpx)".
  return s->selectSaveFile(title, defaultName, {{"Export-Dateien (" + pattern + ")", pattern}});
}

Result<std::string> App::SelectOpenImageFile() {
  Shell* s = shell();
  if (!s) return fail("no window to show the dialog");
  auto r = s->selectOpenFiles("Foto für Galerie auswählen", kImageFilters, false);
  if (!r) return std::unexpected(r.error());
  // The dialog allows one file, so the first entry is the whole choice. An empty list becomes an
  // empty string and counts as success, which lets the caller tell no choice from a failed dialog.
  return r->empty() ? std::string() : r->front();
}

Result<std::vector<std::string>> App::SelectOpenImageFiles() {
  Shell* s = shell();
  if (!s) return fail("no window to show the dialog");
  // Here the list goes back unchanged, so several files can be chosen and an empty list is not
  // turned into an error.
  return s->selectOpenFiles("Fotos für Galerie auswählen", kImageFilters, true);
}

Result<std::string> App::SelectImportFile() {
  Shell* s = shell();
  if (!s) return fail("no window to show the dialog");
  auto r = s->selectOpenFiles("Orte importieren", kImportFilters, false);
  if (!r) return std::unexpected(r.error());
  return r->empty() ? std::string() : r->front();
}

void App::ShowInfoDialog(const std::string& title, const std::string& message) {
  // With no shell the message is dropped, as the method has no result through which to report it.
  if (Shell* s = shell()) s->showMessage(MessageKind::Info, title, message);
}

void App::ShowErrorDialog(const std::string& title, const std::string& message) {
  if (Shell* s = shell()) s->showMessage(MessageKind::Error, title, message);
}

// ---- Security, settings and window ----

bool App::IsAppLocked() { return securityService_->IsAppLocked(); }
bool App::IsLockEnabled() { return securityService_->IsLockEnabled(); }
Result<bool> App::UnlockApp(const std::string& password) { return securityService_->UnlockApp(password); }
Status App::EnableLock(const std::string& password) { return securityService_->EnableLock(password); }
Status App::DisableLock(const std::string& password) { return securityService_->DisableLock(password); }
HomeLocation App::GetHomeLocation() { return securityService_->GetHomeLocation(); }
void App::SetHomeLocation(const std::string& label, double lat, double lon) {
  securityService_->SetHomeLocation(label, lat, lon);
}
bool App::IsClipboardMonitorEnabled() { return securityService_->IsClipboardMonitorEnabled(); }
// Only the setting is stored. The clipboard service reads it through the callback it was given in
// the constructor.
void App::SetClipboardMonitorEnabled(bool on) { securityService_->SetClipboardMonitorEnabled(on); }
std::string App::GetWindowSizeSetting() { return securityService_->GetWindowSize(); }

void App::SetWindowSizeSetting(const std::string& size) {
  // Storing comes first and does not depend on a window: without a shell the size is still saved,
  // and startup() applies it next time.
  securityService_->SetWindowSize(size);
  if (Shell* s = shell()) s->applyWindowSize(size);
}

// A fixed starting point, independent of the home location the user has stored.
std::map<std::string, double> App::GetDefaultMapCenter() { return {{"latitude", 51.43}, {"longitude", 6.88}}; }
std::string App::GetAppVersion() { return std::string(config::kAppVersion); }

TileSource App::GetTileSource() { return resolveTileSource(securityService_->GetTileBaseURL()); }
// The downloader's callback ends up here, so a newly stored address takes effect the next time it
// asks, without rebuilding the service.
std::string App::TileBaseURL() { return GetTileSource().URL; }

Result<std::string> App::StartSyncServer(const std::string& password) {
  // Starting without a sync server is an error the user gets to see, whereas stopping and the
  // queries below treat it as a server that is not running.
  if (!sync_) return fail("sync server is not available");
  return sync_->Start(password);
}
void App::StopSyncServer() {
  if (sync_) sync_->Stop();
}
bool App::IsSyncServerRunning() { return sync_ && sync_->IsStarted(); }
std::string App::GetSyncURL() { return sync_ ? sync_->SyncURL() : std::string(); }
// Without a sync server the answer is a JSON null, the same as before any exchange.
nlohmann::json App::GetLastSyncSummary() { return sync_ ? sync_->LastSync() : nlohmann::json(); }

Status App::SetTileSource(const std::string& url) {
  // The normalised form is what gets stored. A rejected address returns here, before the setting
  // is touched.
  auto normal = normaliseTileBaseURL(url);
  if (!normal) return std::unexpected(normal.error());
  // Only a failure to save gets the added German message; a rejected address keeps the error of
  // its own check.
  if (auto st = securityService_->SetTileBaseURL(*normal); !st) {
    return wrap("Kachel-Adresse konnte nicht gespeichert werden", st.error());
  }
  return {};
}

std::map<std::string, std::string> App::GetMapBases() {
  // The keys are part of the agreement with the page, which looks the addresses up by these names.
  return {{"nrw_wms_base", config::NrwWmsBase()},
          {"osm_tile_base", config::OsmTileBase()},
          {"carto_base", config::CartoBase()}};
}

// ---- Plug-ins ----

Result<nlohmann::json> App::PluginRequest(const std::string& pluginName, const std::string& method,
                                          const nlohmann::json& params) {
  if (pluginName.empty()) return fail("pluginName is required");
  // Without a gateway no plug-in can have a session, so the answer is the one for a plug-in that
  // is not loaded.
  if (!gateway_) return failf("plugin {} is not loaded", pluginName);
  // The page names the plug-in and never handles a token. The session token is fetched for each
  // request and stays on this side of the bridge.
  auto token = gateway_->sessionTokenFor(pluginName);
  if (!token) return std::unexpected(token.error());
  return gateway_->request(*token, method, params);
}

std::vector<std::string> App::GetPluginPermissions(const std::string& pluginName) {
  // The same answer as the gateway's default for a name without a session, so the page need not
  // tell the two cases apart.
  if (!gateway_) return {"READ_ONLY"};
  return gateway_->permissionsFor(pluginName);
}

std::vector<std::string> App::GetLoadedPlugins() {
  return pluginService_ ? pluginService_->GetLoadedPlugins() : std::vector<std::string>{};
}

void App::OpenPluginsFolder() {
  if (pluginService_) pluginService_->OpenPluginsFolder();
}

void App::ReloadPlugins() {
  if (!pluginService_) return;
  if (auto st = pluginService_->LoadPlugins(); !st) {
    log::error("[PluginService] failed to load plugins", {{"err", st.error().message}});
  }
}

void App::TogglePlugin(const std::string& name, bool enabled) {
  if (pluginService_) pluginService_->TogglePlugin(name, enabled);
}

bool App::IsPluginEnabled(const std::string& name) {
  // The null test comes first, so without a plug-in service every name counts as disabled.
  return pluginService_ && pluginService_->IsPluginEnabled(name);
}

std::vector<services::UIComponent> App::GetRegisteredUIComponents() {
  return pluginService_ ? pluginService_->GetRegisteredUIComponents() : std::vector<services::UIComponent>{};
}

// ---- Place finder ----

std::vector<SearchCategory> App::GetOSINTCategories() { return osintSearchService_->GetSearchCategories(); }

Result<std::vector<OSINTResult>> App::SearchOSINT(double lat, double lon, double radiusKm,
                                                  const std::vector<std::string>& categories) {
  return osintSearchService_->SearchOSINT(lat, lon, radiusKm, categories);
}

Result<std::vector<OSINTResult>> App::SearchOSINTOffline(double lat, double lon, double radiusKm,
                                                         const std::vector<std::string>& categories) {
  return osintSearchService_->SearchOSINTOffline(lat, lon, radiusKm, categories);
}

nlohmann::json App::GetOSINTOfflineStats() { return osintSearchService_->GetOfflineStats(); }

Status App::ClearOSINTCache() { return osintSearchService_->ClearOfflineCache(); }

// ---- Updates ----

Result<nlohmann::json> App::CheckForUpdate() { return toJson(updateService_->CheckForUpdate()); }
// CheckForUpdate is meant to come before this call, and ApplyUpdate after it, once IsUpdateReady
// answers true.
Status App::DownloadUpdate() { return updateService_->DownloadUpdate(); }
bool App::IsUpdateReady() { return updateService_->IsUpdateReady(); }
Status App::ApplyUpdate() { return updateService_->ApplyUpdate(); }

}  // namespace quorvel::app
