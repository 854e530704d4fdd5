// The facade's plug-in methods over the real gateway: PluginRequest looks the token up by
// name and passes the gateway's errors on; the import's dialog is the shell's.
#include "app/core_plugin_gateway.h"

#include <gtest/gtest.h>

#include "app/method_table.h"
#include "app_fakes.h"
#include "support/test_env.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Runs the app over a real gateway with two registered plug-ins, one of them switched off. The
// shell is still the fake, so file dialogs are answered by the test.
class FacadePluginTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    gateway = std::make_unique<services::PluginApiGateway>(services::PluginGatewayDeps{.dataDir = dataDir()});
    ASSERT_TRUE(gateway->RegisterSession("writer.js", {"READ_WRITE"}));
    ASSERT_TRUE(gateway->RegisterSession("off.js", {"READ_ONLY"}));
    // The session stays registered and only the plug-in is switched off, which is what separates
    // the "plugin is disabled" refusal from the "no active session" one.
    gateway->TogglePlugin("off.js", false);
    app = std::make_unique<app::App>(app::AppOptions{std::make_shared<RecordingHooks>(),
                                                     std::make_shared<app::CorePluginGateway>(*gateway),
                                                     dataDir() / "settings.json"});
    app->startup(nullptr, &shell);
    table = std::make_unique<app::MethodTable>(*app);
  }
  // Releases in reverse order of construction: the table was built on the app, and the app on the
  // gateway.
  void TearDown() override {
    table.reset();
    app.reset();
    gateway.reset();
    CatalogueTest::TearDown();
  }

  FakeShell shell;
  std::unique_ptr<services::PluginApiGateway> gateway;
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::MethodTable> table;
};

// Each case gets past the check before it: a name is given, then a session exists, then the
// plug-in is enabled, and only the method is unknown.
TEST_F(FacadePluginTest, PluginRequestRefusals) {
  struct Case {
    const char* plugin;
    const char* method;
    std::string error;
  } cases[] = {
      {"", "spots.list", "pluginName is required"},
      {"off.js", "spots.list", "plugin is disabled"},
      {"never.js", "spots.list", "no active session for plugin \"never.js\""},
      {"writer.js", "nope", "unsupported API method: nope"},
  };
  for (const auto& c : cases) {
    auto out = table->dispatch("PluginRequest", {c.plugin, c.method, json::object()});
    EXPECT_EQ(out.body["error"], c.error) << c.plugin;
  }
}

TEST_F(FacadePluginTest, PluginRequestActsForThePlugin) {
  auto made = table->dispatch("PluginRequest", {"writer.js", "spots.create", {{"codename", "Bunker"}}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["result"]["codename"], "Bunker");
  // Reads back through the facade, not the plug-in call, to show that the spot reached the shared
  // catalogue.
  auto all = app->GetAllSpots();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);

  EXPECT_EQ(table->dispatch("GetPluginPermissions", {"writer.js"}).body["result"], json::array({"READ_WRITE"}));
  // A name without a session is answered with READ_ONLY, not with an error.
  EXPECT_EQ(table->dispatch("GetPluginPermissions", {"never.js"}).body["result"], json::array({"READ_ONLY"}));
}

TEST_F(FacadePluginTest, ImportAsksTheShellForOneJsonFile) {
  // openAnswer is still empty here, so the dialog counts as cancelled. That is a successful
  // request with 0 imported places, not a failure.
  auto cancelled = app->PluginRequest("writer.js", "osint.db.import_file", json::object());
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(*cancelled, 0);
  EXPECT_EQ(shell.lastTitle, "Overpass Turbo JSON-Export auswählen");
  ASSERT_EQ(shell.lastFilters.size(), 1u);
  EXPECT_EQ(shell.lastFilters[0].name, "OSM JSON-Dateien (*.json)");
  EXPECT_EQ(shell.lastFilters[0].pattern, "*.json");
  EXPECT_FALSE(shell.lastMultiple);

  // The element carries no tags, so its listed name is built from type and id: "way" and 4 become
  // "WAY #4".
  writeFile(dataDir() / "x.json", R"({"elements":[{"type":"way","id":4,"lat":51,"lon":7}]})");
  shell.openAnswer = {(dataDir() / "x.json").string()};
  auto n = app->PluginRequest("writer.js", "osint.db.import_file", json::object());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  auto list = app->PluginRequest("writer.js", "osint.db.list", json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]["name"], "WAY #4");
}

}  // namespace
}  // namespace quorvel::testing
