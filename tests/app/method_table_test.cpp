// The bridge's method table without sockets: argument decoding and its 400/404 answers,
// result encoding, and the facade's own behaviours (hooks, tour fields, dialogs, window
// size, plug-in request guard).
#include "app/method_table.h"

#include <set>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fakes.h"
#include "support/test_env.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// A valid sample value for a parameter type name of the table.
json sampleFor(const std::string& type) {
  if (type == "integer") return 1;
  if (type == "number") return 1.5;
  if (type == "string") return "x";
  if (type == "boolean") return true;
  // Matches by prefix because the type name may go on to describe the elements. An empty array
  // suits them all, having no element that could be refused.
  if (type.starts_with("array")) return json::array();
  // The remaining type names stand for records; an empty object passes the argument check, so no
  // field has to be present for decoding.
  return json::object();
}

// A value of the wrong type for it.
json wrongFor(const std::string& type) {
  // A string parameter needs a non-string to be wrong; for the other types a string will do, as
  // none of them accepts one.
  if (type == "string") return 7;
  return "not-a-" + type;
}

// The empty sub_status is deliberate input: the hook test checks that it reaches the plug-ins
// unchanged. The category can be replaced by one the store refuses.
json spotJson(std::string codename, std::string category = "Industrial") {
  return {{"codename", codename}, {"category", category}, {"status", "Unexplored"}, {"danger_level", "Low"},
          {"accessibility", "Open"}, {"latitude", 51.4}, {"longitude", 6.9}, {"sub_status", ""}};
}

// Gives each test a started app over the catalogue of CatalogueTest, with recording hooks, a fake
// gateway and a fake shell. Tests go through call() and then inspect the fakes to see what the
// facade did outside.
class MethodTableTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    hooks = std::make_shared<RecordingHooks>();
    gateway = std::make_shared<FakeGateway>();
    app = std::make_unique<app::App>(app::AppOptions{hooks, gateway, dataDir() / "settings.json"});
    app->startup(nullptr, &shell);
    table = std::make_unique<app::MethodTable>(*app);
  }
  // The table goes before the app it was built on, and both before the base fixture takes down the
  // catalogue.
  void TearDown() override {
    table.reset();
    app.reset();
    CatalogueTest::TearDown();
  }
  // Returns status and body together. Decoding refusals show in the status, while several tests
  // below look for a facade failure as an "error" key in the body.
  app::CallOutcome call(const std::string& m, json args) { return table->dispatch(m, args); }

  std::shared_ptr<RecordingHooks> hooks;
  std::shared_ptr<FakeGateway> gateway;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::MethodTable> table;
};

// Valid samples go through check() alone, so no method runs with them; that matters for methods
// that download, delete or open dialogs. Wrong arguments can go through the full dispatch, because
// they must be refused before the method is called.
TEST_F(MethodTableTest, EveryMethodDecodesItsArgumentsAndRefusesWrongOnes) {
  // Guards against a table that is empty or cut short, for which the loop below would pass without
  // testing much.
  ASSERT_GT(table->entries().size(), 40u);
  for (const auto& e : table->entries()) {
    SCOPED_TRACE(e.name);
    json good = json::array();
    for (const auto& t : e.params) good.push_back(sampleFor(t));
    EXPECT_EQ(e.check(e.name, good), std::nullopt);

    json extra = good;
    // One argument too many must be refused for methods without parameters as well, where it is
    // the only refusal tested here.
    extra.push_back(1);
    auto tooMany = call(e.name, extra);
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_NE(tooMany.body["error"].get<std::string>().find(e.name), std::string::npos);

    // With no parameters an empty argument list is the correct call, so there is nothing to leave
    // out or to get wrong.
    if (!e.params.empty()) {
      auto tooFew = call(e.name, json::array());
      EXPECT_EQ(tooFew.status, 400);
      for (size_t i = 0; i < e.params.size(); ++i) {
        // Starts from the valid list each time and spoils one position, so the index in the
        // message must be exactly i.
        json wrong = good;
        wrong[i] = wrongFor(e.params[i]);
        auto out = call(e.name, wrong);
        EXPECT_EQ(out.status, 400) << out.body.dump();
        EXPECT_NE(out.body["error"].get<std::string>().find(e.name + ": argument " + std::to_string(i)),
                  std::string::npos)
            << out.body.dump();
      }
    }
  }
}

// A method added to the table needs its name in this set, and the count below raised with it.
TEST_F(MethodTableTest, NamesAreFacadeNames) {
  static const std::set<std::string> kFacade = {
      "CreateSpot", "GetSpotByID", "GetAllSpots", "UpdateSpot", "DeleteSpot", "SearchSpots", "CreateTour",
      "GetTourByID", "GetAllTours", "UpdateTour", "DeleteTour", "UpdateTourSpots", "AddMediaFromLocalPath",
      "GetMediaForSpot", "DeleteMedia", "GetSourcesForSpot", "CreateSource", "UpdateSource", "DeleteSource",
      "GetWaypointsForSpot", "CreateWaypoint", "UpdateWaypoint", "DeleteWaypoint", "ExportTourToGPX",
      "ExportTourToKML", "SelectSaveFile", "SelectOpenImageFile", "SelectOpenImageFiles", "ShowInfoDialog",
      "ShowErrorDialog", "GetOSINTCategories", "SearchOSINT", "SearchOSINTOffline", "GetOSINTOfflineStats",
      "ClearOSINTCache", "StartTileDownload", "CancelTileDownload", "GetCacheStats", "ClearCache",
      "DeleteTilesForRegion", "CheckTileExists", "EstimateTileCount", "LookupCadastre", "SearchAddress",
      "IsAppLocked", "IsLockEnabled", "UnlockApp", "EnableLock", "DisableLock", "GetHomeLocation",
      "SetHomeLocation", "IsClipboardMonitorEnabled", "SetClipboardMonitorEnabled", "GetWindowSizeSetting",
      "SetWindowSizeSetting", "GetDefaultMapCenter", "GetAppVersion", "GetLoadedPlugins", "OpenPluginsFolder",
      "ReloadPlugins", "TogglePlugin", "IsPluginEnabled", "GetPluginPermissions", "GetRegisteredUIComponents",
      "PluginRequest", "StartSyncServer", "StopSyncServer", "IsSyncServerRunning", "GetSyncURL",
      "GetLastSyncSummary",  // the sync panel's line of the last exchange
      "CheckForUpdate", "DownloadUpdate", "IsUpdateReady", "ApplyUpdate",
      "GetMapBases",         // additions: the page learns the map bases from the backend
      "GetTourSpotCounts",   // the tour list's member counts without reading every tour
      "GetTileSource", "SetTileSource",   // the offline tab shows and sets the tile server
      "PreviewImport", "ImportSpots",     // places from GPX, KML/KMZ, GeoJSON and CSV files
      "CreateSpots",                      // many spots in one transaction
      "SelectImportFile",                // the open dialog of the import
      "SearchSpotIDs",                   // the list's search answers IDs of spots the page holds
      "GetSpotTable"};                    // the page's list as a table: half the bytes to send and parse
  // A name listed twice collapses in the set, so the size would come out below the number written
  // here.
  ASSERT_EQ(kFacade.size(), 84u);
  std::set<std::string> seen;
  for (const auto& e : table->entries()) {
    EXPECT_TRUE(kFacade.count(e.name)) << e.name;
    // insert() reports false for a name already seen, which catches two table entries under one
    // name.
    EXPECT_TRUE(seen.insert(e.name).second) << "twice: " << e.name;
  }
}

TEST_F(MethodTableTest, RefusalsNameTheProblem) {
  struct Case {
    std::string method;
    json args;
    int status;
    std::string fragment;
  };
  // Covers the dispatcher's refusals from unknown method to argument count. 18446744073709551615
  // is 2^64-1: an integer by type, but above the signed 64-bit maximum of 9223372036854775807,
  // hence "out of range" and not a type error. In the UpdateTourSpots case the text "2" is the
  // second element, reported as element 1 of argument 1.
  const Case cases[] = {
      {"Nope", json::array(), 404, "unknown method: Nope"},
      {"GetSpotByID", json::array({1.5}), 400, "GetSpotByID: argument 0: expected integer, got number"},
      {"GetSpotByID", json::array({"1"}), 400, "expected integer, got string"},
      {"GetSpotByID", json::array({nullptr}), 400, "expected integer, got null"},
      {"GetSpotByID", json::array({json::parse("1e300")}), 400, "argument 0"},
      {"GetSpotByID", json::array({json::parse("18446744073709551615")}), 400, "out of range"},
      {"SetClipboardMonitorEnabled", json::array({1}), 400, "expected boolean"},
      {"UpdateTourSpots", json::array({1, json::array({1, "2"})}), 400, "argument 1: element 1: expected integer"},
      {"CreateSpot", json::array({json{{"latitude", "north"}}}), 400, "CreateSpot: argument 0: invalid object"},
      {"CreateSpot", json::array({json{{"created_at", "gestern"}}}), 400, "invalid object"},
      {"GetAllSpots", json::array({1}), 400, "GetAllSpots: expected 0 arguments, got 1"},
      {"DeleteSpot", json::array(), 400, "DeleteSpot: expected 1 argument, got 0"},
  };
  for (const auto& c : cases) {
    auto out = call(c.method, c.args);
    EXPECT_EQ(out.status, c.status) << c.method << " " << c.args.dump();
    // value() falls back to an empty text when there is no error, so an unexpected success fails
    // the search and prints the body.
    EXPECT_NE(out.body.value("error", "").find(c.fragment), std::string::npos) << out.body.dump();
  }
}

// The refused bodies are, in order, broken JSON, an array in place of the object, a missing
// method, and arguments given as an object. Leaving "args" out is allowed and counts as no
// arguments.
TEST_F(MethodTableTest, BodyParsing) {
  EXPECT_EQ(table->dispatchBody("{not json").status, 400);
  EXPECT_EQ(table->dispatchBody("[1]").status, 400);
  EXPECT_EQ(table->dispatchBody(R"({"args":[]})").status, 400);
  EXPECT_EQ(table->dispatchBody(R"({"method":"GetAppVersion","args":{}})").status, 400);
  auto ok = table->dispatchBody(R"({"method":"GetAppVersion"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["result"], "1.3.2");
}

// The page gets null both for a record that does not exist and for a list without entries, and
// neither is an error. A list turns into an array once it has an entry.
TEST_F(MethodTableTest, AbsentRecordsAndEmptyListsAreNull) {
  EXPECT_EQ(call("GetSpotByID", {999}).body, json({{"result", nullptr}}));
  EXPECT_EQ(call("GetAllSpots", json::array()).body, json({{"result", nullptr}}));
  EXPECT_EQ(call("GetTourByID", {999}).body, json({{"result", nullptr}}));
  EXPECT_EQ(call("GetMediaForSpot", {999}).body, json({{"result", nullptr}}));
  auto id = call("CreateSpot", {spotJson("Alpha")}).body["result"];
  ASSERT_TRUE(id.is_number_integer());
  auto all = call("GetAllSpots", json::array()).body["result"];
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(all[0]["codename"], "Alpha");
  auto center = call("GetDefaultMapCenter", json::array()).body["result"];
  EXPECT_EQ(center, json({{"latitude", 51.43}, {"longitude", 6.88}}));
}

// Walks one spot through create, update and delete, placing a failing call between the successes.
// The number of recorded hooks must stay the same after each failure, so the expected totals are
// 1, 2 and 3.
TEST_F(MethodTableTest, HooksFireOnceAfterSuccessOnly) {
  auto created = call("CreateSpot", {spotJson("Alpha")});
  ASSERT_TRUE(created.body.contains("result")) << created.body.dump();
  int64_t id = created.body["result"];
  ASSERT_EQ(hooks->fired.size(), 1u);
  EXPECT_EQ(hooks->fired[0].first, "onSpotCreate");
  EXPECT_EQ(hooks->fired[0].second["id"], id);
  EXPECT_EQ(hooks->fired[0].second["sub_status"], "");  // as received, not the store's default
  EXPECT_EQ(hooks->fired[0].second["codename"], "Alpha");

  // "Castle" decodes as text and is refused only later, so this shows that a failure past the
  // argument check fires no hook either.
  auto bad = call("CreateSpot", {spotJson("Beta", "Castle")});
  EXPECT_TRUE(bad.body.contains("error"));
  EXPECT_EQ(hooks->fired.size(), 1u);

  json upd = spotJson("Alpha2");
  // UpdateSpot takes the whole record and finds the spot by the ID inside it, so the new ID has to
  // be added to the sample.
  upd["id"] = id;
  EXPECT_EQ(call("UpdateSpot", {upd}).body, json({{"result", nullptr}}));
  ASSERT_EQ(hooks->fired.size(), 2u);
  EXPECT_EQ(hooks->fired[1].first, "onSpotUpdate");
  EXPECT_EQ(hooks->fired[1].second["codename"], "Alpha2");

  upd["category"] = "Castle";
  EXPECT_TRUE(call("UpdateSpot", {upd}).body.contains("error"));
  EXPECT_EQ(hooks->fired.size(), 2u);

  // No spot has ID 999. Deleting it is an error, unlike reading it, which answers null.
  auto missing = call("DeleteSpot", {999});
  EXPECT_EQ(missing.body["error"], "no spot found with ID 999 to delete");
  EXPECT_EQ(hooks->fired.size(), 2u);

  EXPECT_EQ(call("DeleteSpot", {id}).body, json({{"result", nullptr}}));
  ASSERT_EQ(hooks->fired.size(), 3u);
  // The delete hook carries the bare ID, whereas create and update pass the record.
  EXPECT_EQ(hooks->fired[2], std::make_pair(std::string("onSpotDelete"), json(id)));
}

// Sends a tour the way a page might hold it, with an ID and embedded spots, and checks that
// creating it stores neither the members nor the changed spot data.
TEST_F(MethodTableTest, TourPassesOnlyItsOwnFields) {
  int64_t spot = call("CreateSpot", {spotJson("Alpha")}).body["result"];
  json tour = {{"id", 77}, {"title", "Ruhr"}, {"planned_date", ""}, {"description", "d"},
               {"spots", json::array({spotJson("Ghost")})}};
  // The embedded spot borrows the ID of the real one, so writing it through would either add a
  // second spot or touch "Alpha".
  tour["spots"][0]["id"] = spot;
  auto created = call("CreateTour", {tour});
  ASSERT_TRUE(created.body["result"].is_number_integer()) << created.body.dump();
  int64_t id = created.body["result"];
  auto read = call("GetTourByID", {id}).body["result"];
  EXPECT_EQ(read["title"], "Ruhr");
  // Accepts a missing key, null or an empty array, since each of them says that the tour has no
  // members.
  EXPECT_FALSE(read.contains("spots") && !read["spots"].is_null() && !read["spots"].empty());
  EXPECT_EQ(call("GetAllSpots", json::array()).body["result"].size(), 1u);  // "Ghost" was not created

  // Member counts travel as an object keyed by the tour id's text; none is an empty object.
  EXPECT_EQ(call("GetTourSpotCounts", json::array()).body["result"], json::object());
  // Membership is set by this separate call, which is why the count is empty before it and 1 after
  // it.
  ASSERT_EQ(call("UpdateTourSpots", {id, json::array({spot})}).body, json({{"result", nullptr}}));
  EXPECT_EQ(call("GetTourSpotCounts", json::array()).body["result"], json({{std::to_string(id), 1}}));
}

// The expected texts are the exact German titles and filters handed to the shell, so a changed
// wording must be changed here too.
TEST_F(MethodTableTest, DialogsUseTheirTitlesAndFilters) {
  shell.saveAnswer = "/home/u/Downloads/r.gpx";
  auto save = call("SelectSaveFile", {"GPX Route speichern", "route.gpx", "*.gpx"});
  EXPECT_EQ(save.body["result"], "/home/u/Downloads/r.gpx");
  EXPECT_EQ(shell.lastTitle, "GPX Route speichern");
  EXPECT_EQ(shell.lastDefaultName, "route.gpx");
  ASSERT_EQ(shell.lastFilters.size(), 1u);
  EXPECT_EQ(shell.lastFilters[0].name, "Export-Dateien (*.gpx)");
  EXPECT_EQ(shell.lastFilters[0].pattern, "*.gpx");

  shell.openAnswer = {};
  // The single-file dialog answers a cancel with an empty string, not with null.
  EXPECT_EQ(call("SelectOpenImageFile", json::array()).body, json({{"result", ""}}));  // cancelled
  EXPECT_EQ(shell.lastTitle, "Foto für Galerie auswählen");
  EXPECT_FALSE(shell.lastMultiple);
  ASSERT_EQ(shell.lastFilters.size(), 1u);
  EXPECT_EQ(shell.lastFilters[0].name, "Bilder (*.jpg, *.png, *.webp, *.jpeg)");
  // The pattern separates its entries with semicolons, while the visible name above uses commas
  // and another order; the two are compared separately.
  EXPECT_EQ(shell.lastFilters[0].pattern, "*.jpg;*.jpeg;*.png;*.webp");

  // The plural method passes on the whole selection in order and asks for multiple files; its
  // title differs from the single one by "Fotos".
  shell.openAnswer = {"/a.jpg", "/b.png"};
  EXPECT_EQ(call("SelectOpenImageFiles", json::array()).body["result"], json({"/a.jpg", "/b.png"}));
  EXPECT_EQ(shell.lastTitle, "Fotos für Galerie auswählen");
  EXPECT_TRUE(shell.lastMultiple);

  call("ShowErrorDialog", {"Fehler", "kaputt"});
  ASSERT_EQ(shell.messages.size(), 1u);
  EXPECT_EQ(std::get<0>(shell.messages[0]), app::MessageKind::Error);
}

TEST_F(MethodTableTest, WindowSizeIsStoredAndApplied) {
  // Comparing the whole list also proves that startup applied a size exactly once.
  ASSERT_EQ(shell.sizes, std::vector<std::string>{"default"});  // startup applied the saved size
  call("SetWindowSizeSetting", {"fullscreen"});
  EXPECT_EQ(call("GetWindowSizeSetting", json::array()).body["result"], "fullscreen");
  EXPECT_EQ(shell.sizes.back(), "fullscreen");

  // A new start applies what was saved.
  FakeShell second;
  // Shares nothing with the first app but the settings file, so the size can only come from there.
  // The second shell is declared before this app and is therefore destroyed after it.
  app::App again(app::AppOptions{nullptr, nullptr, dataDir() / "settings.json"});
  again.startup(nullptr, &second);
  // A single entry means that the default was not applied first and then replaced.
  EXPECT_EQ(second.sizes, std::vector<std::string>{"fullscreen"});
}

TEST_F(MethodTableTest, PluginRequestNeedsAName) {
  auto out = call("PluginRequest", {"", "getData", json::object()});
  EXPECT_EQ(out.body["error"], "pluginName is required");
  // The count of 0 shows that the missing name was refused before a token was looked up.
  EXPECT_EQ(gateway->asked, 0);
  EXPECT_EQ(call("PluginRequest", {"other.js", "m", nullptr}).body["error"], "plugin not found: other.js");
  auto ok = call("PluginRequest", {"known.js", "m", json{{"a", 1}}}).body["result"];
  // The fake echoes its input, so this proves that the token found by name, the method and the
  // parameters all reach the gateway unchanged.
  EXPECT_EQ(ok, json({{"token", "tok"}, {"method", "m"}, {"params", {{"a", 1}}}}));
}

TEST_F(MethodTableTest, MapBasesComeFromTheSettings) {
  // Set after SetUp has started the app, so the answer shows that the variable is read at the time
  // of the call and not once at startup.
  setenv("QUORVEL_NRW_WMS_BASE", "http://127.0.0.1:1/wms", 1);
  auto bases = call("GetMapBases", json::array()).body["result"];
  // Removed right after the call, because the environment belongs to the process and would carry
  // over into later tests.
  unsetenv("QUORVEL_NRW_WMS_BASE");
  EXPECT_EQ(bases["nrw_wms_base"], "http://127.0.0.1:1/wms");
  EXPECT_EQ(bases["osm_tile_base"], "https://tile.openstreetmap.org");
  EXPECT_EQ(bases["carto_base"], "https://basemaps.cartocdn.com");
}

TEST_F(MethodTableTest, TileServerAddressIsCheckedStoredAndYieldsToTheVariable) {
  // A value inherited from the shell running the tests would win over the default expected next.
  unsetenv("QUORVEL_TILE_BASE_URL");
  // Asks again on each use, so the checks below see the state after the latest change.
  auto source = [&] { return call("GetTileSource", json::array()).body["result"]; };
  EXPECT_EQ(source(), json({{"url", "https://basemaps.cartocdn.com/rastertiles/voyager"}, {"source", "default"},
                            {"attribution", "© CARTO, © OpenStreetMap-Mitwirkende"}, {"setting", ""}}));

  EXPECT_EQ(call("SetTileSource", {"ftp://tiles.example.org"}).body["error"],
            "Die Kachel-Adresse muss mit http:// oder https:// beginnen.");
  EXPECT_EQ(source()["source"], "default") << "a refused address changes nothing";

  // A pasted template is cut to its base; the file keeps it for the next start.
  ASSERT_EQ(call("SetTileSource", {" https://tiles.example.org/osm/{z}/{x}/{y}.png "}).body, json({{"result", nullptr}}));
  // The surrounding blanks and the "/{z}/{x}/{y}.png" part are gone; what remains is the base
  // without a trailing slash.
  EXPECT_EQ(source()["url"], "https://tiles.example.org/osm");
  EXPECT_EQ(source()["source"], "settings");
  EXPECT_EQ(app->TileBaseURL(), "https://tiles.example.org/osm");
  EXPECT_EQ(json::parse(readFile(dataDir() / "settings.json"))["tile_base_url"], "https://tiles.example.org/osm");
  // A fresh service that reads the same file finds the address, as the next start would.
  EXPECT_EQ(SecurityService(dataDir() / "settings.json").GetTileBaseURL(), "https://tiles.example.org/osm");

  setenv("QUORVEL_TILE_BASE_URL", "http://127.0.0.1:9/t", 1);
  // Takes the answer while the variable is set and checks it after the variable is removed, so
  // nothing that follows runs under it.
  json env = source();
  unsetenv("QUORVEL_TILE_BASE_URL");
  EXPECT_EQ(env["url"], "http://127.0.0.1:9/t");
  EXPECT_EQ(env["source"], "env");
  // The variable changes only the address in effect; the stored one is still reported beside it
  // and applies again once the variable is gone.
  EXPECT_EQ(env["setting"], "https://tiles.example.org/osm");

  ASSERT_EQ(call("SetTileSource", {""}).body, json({{"result", nullptr}}));
  EXPECT_EQ(source()["source"], "default");
  // Clearing the address removes its key from the file and does not store a blank value.
  EXPECT_FALSE(json::parse(readFile(dataDir() / "settings.json")).contains("tile_base_url"));
}

TEST_F(MethodTableTest, ImportFiresOneCreateHookPerSpotAndNoneWhenItFails) {
  const auto file = dataDir() / "in" / "orte.gpx";
  writeFile(file, "<gpx version=\"1.1\"><wpt lat=\"50\" lon=\"7\"><name>A</name></wpt>"
                  "<wpt lat=\"51\" lon=\"8\"><name>B</name></wpt></gpx>");
  auto preview = call("PreviewImport", {file.string(), false}).body;
  ASSERT_TRUE(preview.contains("result")) << preview.dump();
  EXPECT_EQ(preview["result"]["items"].size(), 2u);

  // The file has two places, so index 7 does not exist. Index 0 is valid, yet the whole import is
  // refused.
  auto refused = call("ImportSpots", {file.string(), json{{"indices", {0, 7}}}}).body;
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  // Also covers the preview above, which reads the file but must not announce any spot.
  EXPECT_TRUE(hooks->fired.empty());

  // The indices are given in reverse, so "B" has to come first in both the hooks and the returned
  // IDs: the requested order counts, not the file's.
  auto made = call("ImportSpots", {file.string(), json{{"indices", {1, 0}}, {"category", "Military"}}}).body;
  ASSERT_TRUE(made.contains("result")) << made.dump();
  ASSERT_EQ(made["result"].size(), 2u);
  ASSERT_EQ(hooks->fired.size(), 2u);
  EXPECT_EQ(hooks->fired[0].first, "onSpotCreate");
  EXPECT_EQ(hooks->fired[0].second["codename"], "B");
  EXPECT_EQ(hooks->fired[0].second["id"], made["result"][0]);
  // Checked on the second spot, to show that the chosen category does not stop at the first one.
  EXPECT_EQ(hooks->fired[1].second["category"], "Military");
}

}  // namespace
}  // namespace quorvel::testing
