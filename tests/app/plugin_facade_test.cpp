// Plug-ins through the bridge's method table: the demo plug-in switched on and its hook
// run by a spot created through the facade, and a hook that never returns, which must
// not keep CreateSpot from answering.
#include <chrono>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/method_table.h"
#include "services/plugin_gateway.h"
#include "services/plugin_service.h"
#include "support/test_env.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The record has no id, as for a new spot; an update adds one to it.
json spotJson(const std::string& codename) {
  return {{"codename", codename}, {"category", "Industrial"}, {"status", "Unexplored"}, {"danger_level", "Low"},
          {"accessibility", "Open"}, {"latitude", 51.4}, {"longitude", 6.9}};
}

// Runs a real PluginService behind the method table. The tests observe plug-ins from outside,
// through the answers of call() and the captured log lines.
class PluginFacadeTest : public CatalogueTest {
 protected:
  // Called by each test instead of SetUp, so that plug-in files and plugins_config.json can be
  // written before the service exists.
  void build() {
    services::PluginServiceOptions o;
    o.dataDir = dataDir();
    // The service gets a plain pointer; the gateway is a fixture member declared before plugins
    // and so outlives it.
    o.gateway = &gateway;
    // Records the folder asked for instead of opening a window.
    o.openFolder = [this](const fs::path& p) { opened.push_back(p); };
    plugins = std::make_shared<services::PluginService>(o);
    app = std::make_unique<app::App>(app::AppOptions{.settingsPath = dataDir() / "settings.json", .plugins = plugins});
    table = std::make_unique<app::MethodTable>(*app);
  }
  // Torn down from the outside in: the table refers to the app, and the app was given a share of
  // the plug-in service.
  void TearDown() override {
    table.reset();
    app.reset();
    plugins.reset();
    CatalogueTest::TearDown();
  }
  // Expects status 200 and returns the whole body, so callers pick out "result" themselves.
  json call(const std::string& m, json args) {
    auto out = table->dispatch(m, args);
    EXPECT_EQ(out.status, 200) << m << " " << out.body.dump();
    return out.body;
  }
  // Counts matching lines, not occurrences: a line holding the fragment twice counts once.
  size_t logged(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find(fragment) != std::string::npos;
    return n;
  }

  LogCapture logs;
  services::PluginApiGateway gateway;
  std::vector<fs::path> opened;
  std::shared_ptr<services::PluginService> plugins;
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::MethodTable> table;
};

TEST_F(PluginFacadeTest, DemoPluginSwitchedOnRunsItsHookForASpotCreatedThroughTheBridge) {
  build();
  // The demo plug-in is listed although this test wrote no file for it and it is still switched
  // off.
  EXPECT_EQ(call("GetLoadedPlugins", json::array()), json({{"result", {"demo_plugin.js"}}}));
  EXPECT_EQ(call("IsPluginEnabled", {"demo_plugin.js"}), json({{"result", false}}));
  EXPECT_EQ(call("CreateSpot", {spotJson("Vorher")})["result"], 1);
  // While the plug-in is off, creating a spot leaves its hook silent; this is the baseline for the
  // counts below.
  EXPECT_EQ(logged("Hook onSpotCreate"), 0u);

  // Switching on loads the script at once: its start message is logged without a reload.
  EXPECT_EQ(call("TogglePlugin", {"demo_plugin.js", true}), json({{"result", nullptr}}));
  EXPECT_EQ(call("IsPluginEnabled", {"demo_plugin.js"}), json({{"result", true}}));
  EXPECT_EQ(logged("Demo-Plugin geladen und initialisiert!"), 1u);

  auto id = call("CreateSpot", {spotJson("Alte Zeche")})["result"];
  // The log is read straight after the call with no waiting, so the hook must have run before
  // CreateSpot answered.
  EXPECT_EQ(logged("Hook onSpotCreate gefeuert! Codename: Alte Zeche"), 1u);
  json upd = spotJson("Alte Zeche");
  upd["id"] = id;
  upd["status"] = "Demolished";
  call("UpdateSpot", {upd});
  EXPECT_EQ(logged("Hook onSpotUpdate gefeuert! Codename: Alte Zeche, Status: Demolished"), 1u);

  EXPECT_EQ(call("GetRegisteredUIComponents", json::array()), json({{"result", nullptr}}));
  EXPECT_EQ(call("ReloadPlugins", json::array()), json({{"result", nullptr}}));
  // Reloading runs the script's top level again, hence one message from the toggle and one from
  // here.
  EXPECT_EQ(logged("Demo-Plugin geladen und initialisiert!"), 2u);
  EXPECT_EQ(call("OpenPluginsFolder", json::array()), json({{"result", nullptr}}));
  EXPECT_EQ(opened, std::vector<fs::path>{dataDir() / "plugins"});
}

TEST_F(PluginFacadeTest, AHookThatNeverReturnsIsStoppedAndTheSpotIsStored) {
  // The hook logs before it loops, which proves that it was started and did not merely fail to
  // load.
  writeFile(dataDir() / "plugins" / "hang.js",
            "registerHook('onSpotCreate', function (spot) { log('hanging on ' + spot.codename); for (;;) {} });");
  // A second plug-in on the same hook shows that stopping one script does not keep the others from
  // running.
  writeFile(dataDir() / "plugins" / "after.js",
            "registerHook('onSpotCreate', function (spot) { log('after ran for ' + spot.codename); });");
  writeFile(dataDir() / "plugins_config.json", R"({"enabled_states": {"hang.js": true, "after.js": true}})");
  build();

  auto start = std::chrono::steady_clock::now();
  auto id = call("CreateSpot", {spotJson("Bunker")})["result"];
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_LT(took, std::chrono::seconds(8));  // the 5 s limit and a margin for a busy machine
  // Read back through the bridge, since a returned id alone would not show that the spot was kept.
  EXPECT_EQ(call("GetSpotByID", {id})["result"]["codename"], "Bunker");
  EXPECT_EQ(logged("hanging on Bunker"), 1u);
  EXPECT_EQ(logged("after ran for Bunker"), 1u);
  // Exactly one timeout: the hanging script is stopped once, and after.js is not counted as late.
  EXPECT_EQ(logged("execution timeout"), 1u);
}

}  // namespace
}  // namespace quorvel::testing
