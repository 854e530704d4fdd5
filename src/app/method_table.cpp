/*
 * Turns a bridge call, given as a method name and positional JSON arguments, into a call on App
 * and its answer. dispatchBody parses the request text, run looks up the entry and checks the
 * argument count, and the entry's function pointer, instantiated from Binder for that one method,
 * decodes the arguments, calls App and encodes the result. The plain and the wire path share all
 * of this and part only at the encoding, where a few result types are written straight to text.
 * The count has to be checked before an entry's functions run, because decoding indexes the array
 * without looking at its size.
 */
#include "app/method_table.h"

#include <tuple>
#include <utility>

#include "app/app.h"
#include "logger/logger.h"
#include "services/sync_merge.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace quorvel::app {
namespace {

// The wire answer: a spot list (the catalogue, search results) or the catalogue's table is
// written field by field by the sync payload's writer, which gives exactly the JSON writer's
// bytes; 50,000 spots through one JSON object each cost more than reading them from the store.
CallOutcome written(std::string_view result) {
  CallOutcome out;
  // The wrapper adds 11 characters, 10 in front and the closing brace, so 12 spares a
  // reallocation. The text is never empty, which makes serialize() send it instead of the body.
  out.text.reserve(result.size() + 12);
  out.text.append("{\"result\":").append(result).append("}");
  return out;
}

// A search's hits as IDs, written as the JSON writer writes them: 50,000 of them built as
// one JSON value each took longer than the search itself.
std::string writtenIds(const std::vector<int64_t>& ids) {
  std::string out;
  // Eight characters per ID, comma included, is an estimate plus two for the brackets; longer IDs
  // only make the string grow.
  out.reserve(ids.size() * 8 + 2);
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    jsonutil::appendInteger(out, ids[i]);
  }
  out.push_back(']');
  return out;
}

// Matches on the exact result type at compile time. A failed result skips its direct writer and
// falls through to toOutcome, so errors look the same on both paths.
template <class R>
CallOutcome toWireOutcome(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, Result<std::vector<Spot>>>) {
    if (r) return written(sync::EncodeSpotList(*r));
  }
  if constexpr (std::is_same_v<std::decay_t<R>, Result<std::vector<int64_t>>>) {
    if (r && !r->empty()) return written(writtenIds(*r));  // none: null, as the writer gives
  }
  if constexpr (std::is_same_v<std::decay_t<R>, Result<SpotTable>>) {
    if (r) return written(sync::EncodeSpotTable(*r));
  }
  return codec::toOutcome(std::forward<R>(r));
}

// Declared without a body, so a member pointer that does not fit the specialization below, such as
// one to a const method, fails to compile.
template <auto M>
struct Binder;

// One facade method R App::M(A...): decode each positional argument as std::decay_t<A>,
// call, and turn the result into the bridge's answer.
template <class R, class... A, R (App::*M)(A...)>
struct Binder<M> {
  using Args = std::tuple<std::decay_t<A>...>;

  // The comma fold runs left to right and skips the remaining arguments once err is set, so
  // failedAt stays at the first failure. For parameters integer, integer, boolean and args [1,
  // "x", true], index 0 decodes, index 1 fails and index 2 is not tried: "NAME: argument 1:
  // expected integer, got string". args needs at least as many elements as there are parameters,
  // as reading a const JSON array past its end is undefined.
  static std::optional<std::string> decodeAll(std::string_view name, const nlohmann::json& args, Args& out) {
    std::optional<std::string> err;
    size_t failedAt = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((err ? void() : (void)((err = codec::decode(args[I], std::get<I>(out))), failedAt = I)), ...);
    }(std::index_sequence_for<A...>{});
    if (err) return fmt::format("{}: argument {}: {}", name, failedAt, *err);
    return std::nullopt;
  }

  // All arguments are decoded before App is touched, so a bad one means a 400 and no side effects.
  // The values live in a local tuple and are passed as lvalues, which serves parameters taken by
  // value and by const reference alike. A void method needs its own branch because there is no
  // result to hand to the encoder.
  template <bool Wire>
  static CallOutcome invoke(App& app, std::string_view name, const nlohmann::json& args) {
    Args values;
    if (auto err = decodeAll(name, args, values)) return badRequest(*err);
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... v) { (app.*M)(v...); }, values);
      return {200, {{"result", nullptr}}};
    } else if constexpr (Wire) {
      return toWireOutcome(std::apply([&](auto&... v) { return (app.*M)(v...); }, values));
    } else {
      return codec::toOutcome(std::apply([&](auto&... v) { return (app.*M)(v...); }, values));
    }
  }

  // Shares decodeAll with invoke, so its message is the one a real call would give; the decoded
  // values are thrown away.
  static std::optional<std::string> check(std::string_view name, const nlohmann::json& args) {
    Args values;
    return decodeAll(name, args, values);
  }

  // Decaying the parameter types lists a const std::string& as "string". The length of this list
  // is also the argument count that run insists on. The functions carry no state, so plain
  // pointers are enough.
  static MethodEntry entry(std::string name) {
    return MethodEntry{std::move(name), {codec::typeName<std::decay_t<A>>()...}, &invoke<false>, &invoke<true>,
                       &check};
  }
};

// The name is what callers send; the compiler does not compare it with the member M points to.
template <auto M>
MethodEntry method(std::string name) {
  return Binder<M>::entry(std::move(name));
}

// The order here is the order entries() shows. A new method needs just one line, since its
// decoding, type names and handlers follow from its signature.
std::vector<MethodEntry> buildTable() {
  return {
      // Spots, search and tours.
      method<&App::CreateSpot>("CreateSpot"),
      method<&App::CreateSpots>("CreateSpots"),
      method<&App::GetSpotByID>("GetSpotByID"),
      method<&App::GetAllSpots>("GetAllSpots"),
      method<&App::GetSpotTable>("GetSpotTable"),
      method<&App::UpdateSpot>("UpdateSpot"),
      method<&App::DeleteSpot>("DeleteSpot"),
      method<&App::SearchSpots>("SearchSpots"),
      method<&App::SearchSpotIDs>("SearchSpotIDs"),
      method<&App::CreateTour>("CreateTour"),
      method<&App::GetTourByID>("GetTourByID"),
      method<&App::GetAllTours>("GetAllTours"),
      method<&App::GetTourSpotCounts>("GetTourSpotCounts"),
      method<&App::UpdateTour>("UpdateTour"),
      method<&App::DeleteTour>("DeleteTour"),
      method<&App::UpdateTourSpots>("UpdateTourSpots"),

      // Media and export.
      method<&App::AddMediaFromLocalPath>("AddMediaFromLocalPath"),
      method<&App::GetMediaForSpot>("GetMediaForSpot"),
      method<&App::DeleteMedia>("DeleteMedia"),
      method<&App::ExportTourToGPX>("ExportTourToGPX"),
      method<&App::ExportTourToKML>("ExportTourToKML"),
      method<&App::PreviewImport>("PreviewImport"),
      method<&App::ImportSpots>("ImportSpots"),

      // Offline tiles, cadastre and address search.
      method<&App::StartTileDownload>("StartTileDownload"),
      method<&App::CancelTileDownload>("CancelTileDownload"),
      method<&App::GetCacheStats>("GetCacheStats"),
      method<&App::ClearCache>("ClearCache"),
      method<&App::DeleteTilesForRegion>("DeleteTilesForRegion"),
      method<&App::CheckTileExists>("CheckTileExists"),
      method<&App::EstimateTileCount>("EstimateTileCount"),
      method<&App::LookupCadastre>("LookupCadastre"),
      method<&App::SearchAddress>("SearchAddress"),

      // Research records.
      method<&App::GetSourcesForSpot>("GetSourcesForSpot"),
      method<&App::CreateSource>("CreateSource"),
      method<&App::UpdateSource>("UpdateSource"),
      method<&App::DeleteSource>("DeleteSource"),
      method<&App::GetWaypointsForSpot>("GetWaypointsForSpot"),
      method<&App::CreateWaypoint>("CreateWaypoint"),
      method<&App::UpdateWaypoint>("UpdateWaypoint"),
      method<&App::DeleteWaypoint>("DeleteWaypoint"),

      // Dialogs.
      method<&App::SelectSaveFile>("SelectSaveFile"),
      method<&App::SelectOpenImageFile>("SelectOpenImageFile"),
      method<&App::SelectOpenImageFiles>("SelectOpenImageFiles"),
      method<&App::SelectImportFile>("SelectImportFile"),
      method<&App::ShowInfoDialog>("ShowInfoDialog"),
      method<&App::ShowErrorDialog>("ShowErrorDialog"),

      // Security, settings and window.
      method<&App::IsAppLocked>("IsAppLocked"),
      method<&App::IsLockEnabled>("IsLockEnabled"),
      method<&App::UnlockApp>("UnlockApp"),
      method<&App::EnableLock>("EnableLock"),
      method<&App::DisableLock>("DisableLock"),
      method<&App::GetHomeLocation>("GetHomeLocation"),
      method<&App::SetHomeLocation>("SetHomeLocation"),
      method<&App::IsClipboardMonitorEnabled>("IsClipboardMonitorEnabled"),
      method<&App::SetClipboardMonitorEnabled>("SetClipboardMonitorEnabled"),
      method<&App::GetWindowSizeSetting>("GetWindowSizeSetting"),
      method<&App::SetWindowSizeSetting>("SetWindowSizeSetting"),
      method<&App::GetDefaultMapCenter>("GetDefaultMapCenter"),
      method<&App::GetAppVersion>("GetAppVersion"),
      method<&App::CheckForUpdate>("CheckForUpdate"),
      method<&App::DownloadUpdate>("DownloadUpdate"),
      method<&App::IsUpdateReady>("IsUpdateReady"),
      method<&App::ApplyUpdate>("ApplyUpdate"),
      method<&App::GetMapBases>("GetMapBases"),
      method<&App::GetTileSource>("GetTileSource"),
      method<&App::SetTileSource>("SetTileSource"),

      // LAN sync server.
      method<&App::StartSyncServer>("StartSyncServer"),
      method<&App::StopSyncServer>("StopSyncServer"),
      method<&App::IsSyncServerRunning>("IsSyncServerRunning"),
      method<&App::GetSyncURL>("GetSyncURL"),
      method<&App::GetLastSyncSummary>("GetLastSyncSummary"),

      // Plug-ins.
      method<&App::PluginRequest>("PluginRequest"),
      method<&App::GetPluginPermissions>("GetPluginPermissions"),
      method<&App::GetLoadedPlugins>("GetLoadedPlugins"),
      method<&App::OpenPluginsFolder>("OpenPluginsFolder"),
      method<&App::ReloadPlugins>("ReloadPlugins"),
      method<&App::TogglePlugin>("TogglePlugin"),
      method<&App::IsPluginEnabled>("IsPluginEnabled"),
      method<&App::GetRegisteredUIComponents>("GetRegisteredUIComponents"),

      // Place finder.
      method<&App::GetOSINTCategories>("GetOSINTCategories"),
      method<&App::SearchOSINT>("SearchOSINT"),
      method<&App::SearchOSINTOffline>("SearchOSINTOffline"),
      method<&App::GetOSINTOfflineStats>("GetOSINTOfflineStats"),
      method<&App::ClearOSINTCache>("ClearOSINTCache"),

      // ---- Methods of later issues: register them here, next to their area. ----
      // The other plug-in methods, sync and updates: see app/app.h.
  };
}

}  // namespace

MethodTable::MethodTable(App& app) : app_(app), entries_(buildTable()) {
  // The keys are views into the names held by entries_, so entries_ must not grow or be reordered
  // afterwards. Of two equal names, emplace keeps the first.
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
}

// The pointer refers into entries_ and is valid as long as the table; null means the name is
// unknown.
const MethodEntry* MethodTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// Leaves text empty, so the caller can inspect the answer as JSON in body.
CallOutcome MethodTable::dispatch(std::string_view method, const nlohmann::json& args) {
  return run(method, args, false);
}

CallOutcome MethodTable::dispatchWire(std::string_view method, const nlohmann::json& args) {
  return run(method, args, true);
}

// Failures of the call itself get 404, 400 or 500, while an error value returned by the facade
// travels as a 200 with an error body.
CallOutcome MethodTable::run(std::string_view method, const nlohmann::json& args, bool wire) {
  const MethodEntry* e = find(method);
  if (!e) return {404, {{"error", "unknown method: " + std::string(method)}}};
  // Has to come before the count, because size() also answers for objects and scalars.
  if (!args.is_array()) return badRequest(fmt::format("{}: args must be an array", method));
  // The count must match exactly: there are no optional arguments, so even an empty list has to be
  // sent, as null or [].
  if (args.size() != e->params.size()) {
    return badRequest(fmt::format("{}: expected {} argument{}, got {}", method, e->params.size(),
                                  e->params.size() == 1 ? "" : "s", args.size()));
  }
  try {
    // The try covers decoding, the facade call and encoding.
    return (wire ? e->callWire : e->call)(app_, e->name, args);
  } catch (const std::exception& ex) {
    // Services return errors as values; this only keeps a stray throw from ending the process.
    log::error("[Bridge] method threw", {{"method", e->name}, {"err", ex.what()}});
    // The exception's text goes to the log only; the caller gets a general message.
    return {500, {{"error", fmt::format("{}: internal error", method)}}};
  }
}

// The qualification is needed: inside the class the member of the same name hides the free
// function.
CallOutcome MethodTable::dispatchBody(std::string_view body) { return app::dispatchBody(*this, body); }

CallOutcome dispatchBody(Dispatcher& d, std::string_view body, bool wire) {
  // Works on the raw text, so a body nested too deeply is refused before a JSON value is built
  // from it.
  if (!jsonutil::depthWithin(body)) {
    return badRequest(fmt::format("request body nested deeper than {} levels", jsonutil::kMaxDepth));
  }
  // With exceptions switched off, malformed text yields a discarded value, which the next check
  // turns into a 400.
  nlohmann::json req = nlohmann::json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return badRequest("request body must be a JSON object");
  auto m = req.find("method");
  if (m == req.end() || !m->is_string()) return badRequest("request needs a \"method\" text");
  auto a = req.find("args");
  nlohmann::json args = nlohmann::json::array();
  // Missing or null args count as an empty array, so a method without parameters can be called by
  // name alone.
  if (a != req.end() && !a->is_null()) {
    // Checked here as well as in run, because d may be any Dispatcher and its contract demands an
    // array.
    if (!a->is_array()) return badRequest(fmt::format("{}: args must be an array", m->get<std::string>()));
    args = *a;
  }
  // Refers into req, which outlives the dispatch, so the name is not copied.
  const auto& name = m->get_ref<const std::string&>();
  return wire ? d.dispatchWire(name, args) : d.dispatch(name, args);
}

}  // namespace quorvel::app
