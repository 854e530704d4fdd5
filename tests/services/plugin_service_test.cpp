/*
 * Runs the plug-in service over a temporary folder of JavaScript files and judges it by what the
 * scripts log, what the gateway records and which events reach a recorder. A test writes its
 * scripts and the states file first and then calls start(), because building the service already
 * loads and runs the enabled plug-ins. The gateway belongs to the fixture, answers from canned
 * spot functions and is lent to the service as a plain pointer. The last tests put limits on
 * runaway scripts and send httpGet through a guard that lets one loopback address pass as public.
 */
#include "services/plugin_service.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "services/plugin_manifest.h"
#include "support/local_http_server.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using namespace quorvel::services;
using namespace quorvel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

// A data folder, a gateway of its own (fake catalogue) and a service built on demand.
class PluginServiceTest : public ::testing::Test {
 protected:
  // The store functions are replaced by fixed answers, so no catalogue has to be opened: listing
  // gives one spot named Zeche, creating gives id 1, and a lookup by id finds nothing.
  PluginServiceTest() {
    PluginGatewayDeps deps;
    deps.listSpots = [] { return Result<std::vector<Spot>>(std::vector<Spot>{sampleSpot("Zeche")}); };
    deps.createSpot = [](const Spot&) { return Result<int64_t>(1); };
    deps.getSpot = [](int64_t) { return Result<std::optional<Spot>>(std::nullopt); };
    deps.dataDir = dir.path();
    gateway = std::make_unique<PluginApiGateway>(deps);
  }

  fs::path plugins() const { return dir.path() / "plugins"; }
  void put(const std::string& name, const std::string& text) { writeFile(plugins() / name, text); }
  // This has to run before start(), which reads the states file; a plug-in left out of it stays
  // disabled.
  void enable(std::initializer_list<std::string> names) {
    json states = json::object();
    for (const auto& n : names) states[n] = true;
    writeFile(dir.path() / "plugins_config.json", json{{"enabled_states", states}}.dump());
  }
  // dataDir and gateway are overwritten whatever the caller passed. A second call builds the new
  // service before the old one is destroyed, and a reference from the earlier call is dead
  // afterwards.
  PluginService& start(PluginServiceOptions options = {}) {
    options.dataDir = dir.path();
    options.gateway = gateway.get();
    service = std::make_unique<PluginService>(std::move(options));
    return *service;
  }
  // Log lines of a message, in order.
  std::vector<std::string> linesWith(const std::string& fragment) const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Destruction runs from the bottom up: the service goes before the gateway it points to, and the
  // folder goes last.
  TempDir dir;
  LogCapture logs;
  std::unique_ptr<PluginApiGateway> gateway;
  std::unique_ptr<PluginService> service;
};

TEST_F(PluginServiceTest, EmptyFolderGetsTheDisabledDemoPluginAndEnablingItRunsItsHooks) {
  auto& s = start();
  EXPECT_TRUE(fs::exists(plugins() / "demo_plugin.js"));
  auto manifest = json::parse(readFile(plugins() / "demo_plugin.json"));
  EXPECT_EQ(manifest["name"], "Demo Plugin");
  EXPECT_EQ(manifest["permissions"], json({"READ_ONLY"}));
  EXPECT_EQ(s.GetLoadedPlugins(), std::vector<std::string>{"demo_plugin.js"});
  EXPECT_FALSE(s.IsPluginEnabled("demo_plugin.js"));
  s.EmitEvent("onSpotCreate", json{{"codename", "Nope"}});
  EXPECT_TRUE(linesWith("Hook onSpotCreate").empty()) << "a disabled plug-in runs nothing";

  // Enabling loads the script at once, without a new service; its start-up line has to appear
  // exactly once below.
  s.TogglePlugin("demo_plugin.js", true);
  EXPECT_TRUE(s.IsPluginEnabled("demo_plugin.js"));
  // The text is compared byte for byte, with the two-space indent and the final newline, so a
  // change in how the file is written fails here.
  EXPECT_EQ(readFile(dir.path() / "plugins_config.json"), "{\n  \"enabled_states\": {\n    \"demo_plugin.js\": true\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "plugins_config.json").c_str(), &st), 0);
  // The mask removes the file-type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(linesWith("Demo-Plugin geladen und initialisiert!").size(), 1u);

  s.EmitEvent("onSpotCreate", json{{"id", 3}, {"codename", "Alte Zeche"}});
  s.EmitEvent("onSpotUpdate", json{{"id", 3}, {"codename", "Alte Zeche"}, {"status", "Active"}});
  EXPECT_EQ(linesWith("Hook onSpotCreate gefeuert! Codename: Alte Zeche").size(), 1u);
  EXPECT_EQ(linesWith("Hook onSpotUpdate gefeuert! Codename: Alte Zeche, Status: Active").size(), 1u);

  // Turning it off again leaves it listed, with no hook.
  s.TogglePlugin("demo_plugin.js", false);
  s.EmitEvent("onSpotCreate", json{{"codename", "Später"}});
  EXPECT_TRUE(linesWith("Codename: Später").empty());
  EXPECT_EQ(s.GetLoadedPlugins(), std::vector<std::string>{"demo_plugin.js"});
}

// The extension has to match exactly, so x.JS and x.js.bak are passed over. A disabled script is
// listed but not run, while an enabled one that fails to compile or throws isn't listed.
TEST_F(PluginServiceTest, LoadingRulesOverOneFolder) {
  // Every script starts by logging "<marker> ran", so the log tells which ones ran.
  struct Entry {
    std::string file;
    std::string rest;      // script after the marker line
    std::string manifest;  // empty: none
    bool enabled;
    bool listed;
    // Kept apart from listed because throws.js runs its marker line and still drops out of the
    // list, while off.js is listed without running.
    bool ran;
    std::vector<std::string> permissions;  // empty: not checked
  } entries[] = {
      {"readme.txt", "", "", true, false, false, {}},
      {"x.JS", "", "", true, false, false, {}},
      {"x.js.bak", "", "", true, false, false, {}},
      {"a.b.js", "", R"({"name": "AB", "version": "2", "permissions": ["READ_WRITE", "READ_ONLY"]})", true, true,
       true, {"READ_WRITE", "READ_ONLY"}},
      {"admin.js", "", R"({"permissions": ["SYSTEM_ADMIN", "WRITE"]})", true, true, true, {"READ_ONLY"}},
      {"garbage.js", "", "{not json", true, true, true, {"READ_ONLY"}},
      {"wrongtypes.js", "", R"({"name": 5, "permissions": ["READ_WRITE"]})", true, true, true, {"READ_ONLY"}},
      {"off.js", "", "", false, true, false, {}},
      {"syntax.js", "var = ;", "", true, false, false, {}},
      {"throws.js", "registerHook('onSpotDelete', function (id) { log('late hook ' + id); }); throw new Error('after');",
       "", true, false, true, {}},
      {"mit Leer \u00fc.js", "", "", true, true, true, {}},
      {"badhook.js", "registerHook('x', 5); registerHook('neverFired', function () { log('never'); });", "", true,
       true, true, {}},
  };
  std::vector<std::string> on;
  int n = 0;
  for (auto& e : entries) {
    // The marker carries the row's index, so a.b.js in row 3 logs "m3 ran". The closing " ran" in
    // the search below keeps m1 from also matching m11.
    put(e.file, "log('m" + std::to_string(n++) + " ran');\n" + e.rest);
    if (!e.manifest.empty()) put(manifestFileName(e.file), e.manifest);
    if (e.enabled) on.push_back(e.file);
  }
  // A folder whose name ends in .js must not be taken for a script.
  fs::create_directories(plugins() / "y.js");
  // enable() takes an initializer list and can't be given a vector, so the states file is written
  // out here.
  json states = json::object();
  for (const auto& f : on) states[f] = true;
  writeFile(dir.path() / "plugins_config.json", json{{"enabled_states", states}}.dump());

  auto& s = start();
  std::vector<std::string> want;
  n = 0;
  for (const auto& e : entries) {
    if (e.listed) want.push_back(e.file);
    EXPECT_EQ(linesWith("m" + std::to_string(n++) + " ran").size(), e.ran ? 1u : 0u) << e.file;
    // One wrong type voids the whole manifest: wrongtypes.js asks for READ_WRITE, but its numeric
    // name makes it fall back to READ_ONLY.
    if (!e.permissions.empty()) {
      EXPECT_EQ(gateway->GetPluginPermissions(e.file), e.permissions) << e.file;
    }
  }
  // The comparison includes the order, so the service has to return the names sorted and not as
  // the directory happens to yield them.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(s.GetLoadedPlugins(), want);

  // Both lines come from admin.js: a manifest can't claim SYSTEM_ADMIN, and WRITE isn't a known
  // name. With both ignored, READ_ONLY remains.
  EXPECT_EQ(linesWith("unknown permission in manifest, ignoring").size(), 2u);
  EXPECT_EQ(linesWith("invalid plugin manifest, using defaults").size(), 2u);  // garbage.js, wrongtypes.js
  // The refused call logs and returns without throwing, so badhook.js goes on to its second
  // registerHook and stays listed.
  EXPECT_EQ(linesWith("registerHook: second param must be function").size(), 1u);
  auto failed = linesWith("failed to execute script");
  // Scripts load in name order, so the first failure belongs to syntax.js and the second to
  // throws.js.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("SyntaxError"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("Error: after"), std::string::npos) << failed[1];
  EXPECT_NE(linesWith("loaded manifest").front().find("name=AB"), std::string::npos);

  // What a failing script registered before it threw stays registered.
  s.EmitEvent("onSpotDelete", json(42));
  EXPECT_EQ(linesWith("late hook 42").size(), 1u);
  s.EmitEvent("neverFiredOtherwise", json(1));
  EXPECT_TRUE(linesWith("never").empty());
}

TEST_F(PluginServiceTest, BrokenStatesFileDisablesEverything) {
  put("p.js", "log('p ran');");
  // Text that isn't JSON, a wrong outer type and a wrong value type all read as nothing enabled;
  // the string "yes" isn't taken for true.
  for (const char* garbage : {"", "[]", "{\"enabled_states\": 5}", "{\"enabled_states\": {\"p.js\": \"yes\"}}", "\xff"}) {
    writeFile(dir.path() / "plugins_config.json", garbage);
    auto& s = start();
    EXPECT_FALSE(s.IsPluginEnabled("p.js")) << garbage;
    EXPECT_EQ(s.GetLoadedPlugins(), std::vector<std::string>{"p.js"});
  }
  // The log capture spans the whole test, so this one check covers each start in the loop.
  EXPECT_TRUE(linesWith("p ran").empty());
}

TEST_F(PluginServiceTest, HooksRunInLoadingOrderAndOneFailureDoesNotStopTheNext) {
  put("a.js", "registerHook('onSpotDelete', function (id) { throw new Error('a broke on ' + id); });");
  put("b.js",
      "registerHook('onSpotDelete', function (id) { log('b got ' + typeof id + ' ' + id); });"
      "registerHook('onSpotDelete', function (id) { log('b again ' + id); });");
  enable({"a.js", "b.js"});
  auto& s = start();
  s.EmitEvent("onSpotDelete", json(17));
  auto err = linesWith("callback error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("event=onSpotDelete"), std::string::npos);
  EXPECT_NE(err[0].find("a broke on 17"), std::string::npos);
  auto lines = logs.lines();
  auto pos = [&](const std::string& f) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(f) != std::string::npos; }) -
           lines.begin();
  };
  // "number 17" shows that the payload reaches the hook as a JavaScript number and not as text.
  EXPECT_LT(pos("a broke"), pos("b got number 17"));
  EXPECT_LT(pos("b got number 17"), pos("b again 17"));
}

TEST_F(PluginServiceTest, ComponentsAndTheirEvent) {
  // The numeric id 7 becomes an empty ID, not "7". The second call passes a string where an object
  // is needed and adds nothing, so two components remain.
  put("ui.js",
      "registerUI('sidebar_tabs', {id: 7, label: 'Tab', icon: 'Compass', html: '<b>x</b>'});"
      "registerUI('main_workspace', 'not a component');"
      "registerUI('main_workspace', {id: 'ws', label: 'Arbeitsplatz', html: '<script>log(1)</script>'});");
  enable({"ui.js"});
  auto& s = start();
  auto comps = s.GetRegisteredUIComponents();
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0], (UIComponent{"", "ui.js", "sidebar_tabs", "Tab", "Compass", "<b>x</b>"}));
  EXPECT_EQ(comps[1].ID, "ws");
  EXPECT_EQ(json(comps[1])["pluginName"], "ui.js");

  // The recorder is attached after start(), so it misses the first load and sees the explicit
  // LoadPlugins() alone: two registrations plus the end of the load make 3 events. The reload also
  // has to drop the old entries, or the final list would hold 4 components instead of 2.
  auto recorder = std::make_shared<EventRecorder>();
  s.SetContext(recorder);
  ASSERT_TRUE(s.LoadPlugins());
  // One event per registration and one at the end of the load, each with the full list.
  auto events = recorder->payloads(kUiUpdatedEvent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().size(), 2u);
  EXPECT_EQ(events.back()[1]["html"], "<script>log(1)</script>");

  // Disabling takes the plug-in's components away and announces that with an empty array, not with
  // null.
  s.TogglePlugin("ui.js", false);
  EXPECT_TRUE(s.GetRegisteredUIComponents().empty());
  EXPECT_EQ(recorder->payloads(kUiUpdatedEvent).back(), json::array());
}

TEST_F(PluginServiceTest, RequestAnswersThroughTheCallbackBeforeItReturns) {
  // Callbacks and script write to the same array, so Zeche standing before "after" shows that the
  // callback runs inside request(); null parameters are accepted there. A request without a
  // callback is allowed, and an exception from a callback is logged without reaching the script,
  // which still gets to its last line.
  put("req.js",
      "var order = [];"
      "quorvel.request('spots.list', null, function (r) { order.push(r.data ? r.data[0].codename : r.error); });"
      "order.push('after');"
      "quorvel.request('no.such.method', {}, function (r) { order.push(r.error ? 'error' : 'data'); });"
      "quorvel.request('spots.list', {});"
      "quorvel.request('spots.list', {}, function () { throw new Error('cb fails'); });"
      "log('order ' + order.join(','));");
  enable({"req.js"});
  start();
  EXPECT_EQ(linesWith("order Zeche,after,error").size(), 1u);
  auto cbErr = linesWith("[Plugin] callback error");
  ASSERT_EQ(cbErr.size(), 1u);
  EXPECT_NE(cbErr[0].find("cb fails"), std::string::npos);
}

TEST_F(PluginServiceTest, HostileScriptsAreStoppedAndTheServiceGoesOn) {
  // The leading digits fix the loading order, so failed[0] to failed[2] belong to the first three
  // files.
  put("1_loop.js", "log('loop start'); for (;;) {}");
  put("2_alloc.js", "var a = []; for (;;) a.push(new Array(100000).join('x') + a.length);");
  put("3_recursion.js", "function f() { return f() + 1; } f();");
  put("4_fine.js", "log('fine ran');");
  enable({"1_loop.js", "2_alloc.js", "3_recursion.js", "4_fine.js"});
  PluginServiceOptions o;
  // The endless loop uses up its whole limit before it is stopped, so a short one keeps the test
  // quick. Two scripts that run to the limit take about 1 s, well inside the 10 s checked below.
  o.engine.runLimit = std::chrono::milliseconds(500);
  auto begin = std::chrono::steady_clock::now();
  auto& s = start(o);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(s.GetLoadedPlugins(), std::vector<std::string>{"4_fine.js"});
  auto failed = linesWith("failed to execute script");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_NE(failed[0].find("execution timeout"), std::string::npos) << failed[0];
  // Whether memory or time runs out first depends on how fast the machine allocates, so either
  // message is accepted.
  EXPECT_TRUE(failed[1].find("memory limit") != std::string::npos ||
              failed[1].find("execution timeout") != std::string::npos)
      << failed[1];
  EXPECT_NE(failed[2].find("RangeError"), std::string::npos) << failed[2];
  EXPECT_EQ(linesWith("fine ran").size(), 1u);
}

TEST_F(PluginServiceTest, OpenPluginsFolderHandsTheFolderToTheOpener) {
  std::vector<fs::path> opened;
  PluginServiceOptions o;
  // The injected opener records the path, so the test can compare it without launching a file
  // manager.
  o.openFolder = [&](const fs::path& p) { opened.push_back(p); };
  start(o).OpenPluginsFolder();
  EXPECT_EQ(opened, std::vector<fs::path>{plugins()});
}

// httpGet reaches only public addresses: local fakes on 127.0.0.2 stand in for a public
// host (the test's guard admits that one address), 127.0.0.1 for the user's network.
class PluginHttpGetTest : public PluginServiceTest {
 protected:
  // The base fixture prepares itself in its constructor, so there is no base SetUp to call first.
  void SetUp() override {
    internal.server().Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      ++internalHits;
      res.set_content("secret", "text/plain");
    });
    internal.start();
    // The body tells whether a User-Agent header came along, so one expected string checks two
    // things: the text of an error page is returned, and no agent is sent.
    pub.server().Get("/missing", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 404;
      res.set_content(req.has_header("User-Agent") ? "with agent" : "nicht da", "text/plain");
    });
    pub.server().Get("/to-internal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(internal.port()) + "/secret", 302);
    });
    pub.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // 100 MB, streamed.
      res.set_content_provider(100'000'000, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(1 << 16, 'x');
                                 (void)offset;
                                 // A call writes at most 64 KiB and never more than is left of the
                                 // announced length: 1525 full blocks make 99942400 bytes, and the
                                 // last one is cut to 57600.
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    pub.start();
  }

  LocalHttpServer internal{"127.0.0.1"};
  LocalHttpServer pub{"127.0.0.2"};
  std::atomic<int> internalHits{0};
};

TEST_F(PluginHttpGetTest, OnlyPublicAddressesAreFetchedAndBodiesAreCapped) {
  std::string pubBase = "http://public.test:" + std::to_string(pub.port());
  std::string internalPort = std::to_string(internal.port());
  // httpGet reports a failure as returned text with a prefix and not as an exception, so a refused
  // address doesn't end the script's loop.
  const std::string blocked = "HTTP GET Error: " + std::string(kGuardBlockedAddress);
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:" + internalPort + "/secret", blocked},
      {"http://10.0.0.5:" + internalPort + "/secret", blocked},
      {"http://intranet.test:" + internalPort + "/secret", blocked},
      {pubBase + "/to-internal", blocked},
      {"file:///etc/passwd", "HTTP GET Error: " + std::string(kGuardBadScheme)},
      {pubBase + "/missing", "nicht da"},  // a 404's body, and no user agent of ours
      {pubBase + "/huge", "HTTP Read Error: response body larger than 16 MiB"},
  };
  // A JSON array is also a valid JavaScript literal, so dump() can be pasted in as code. Each
  // answer is logged with its index, by which the loop at the end finds it again.
  std::string script = "var urls = " + [&] {
    json urls = json::array();
    for (const auto& c : cases) urls.push_back(c.url);
    return urls.dump();
  }() + "; for (var i = 0; i < urls.length; i++) log('got ' + i + ': ' + httpGet(urls[i]));";
  put("net.js", script);
  enable({"net.js"});
  PluginServiceOptions o;
  // intranet.test resolves to two addresses, both private, so it has to be refused whichever one
  // is looked at.
  o.guard.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "public.test") return std::vector<std::string>{"127.0.0.2"};
    if (host == "intranet.test") return std::vector<std::string>{"192.168.1.20", "127.0.0.1"};
    return fail("unknown host");
  };
  o.guard.disallowed = [](std::string_view ip) { return ip != "127.0.0.2" && isDisallowedIP(ip); };
  // The fetches all happen within one script run, including the large body up to its cap, so the
  // run limit has to cover their sum.
  o.engine.runLimit = std::chrono::seconds(30);
  start(o);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto lines = linesWith("got " + std::to_string(i) + ": ");
    ASSERT_EQ(lines.size(), 1u) << cases[i].url;
    EXPECT_NE(lines[0].find(cases[i].want), std::string::npos) << cases[i].url << "\n" << lines[0];
  }
  // This also covers the redirect: /to-internal was answered by the public server, but the request
  // it points to must not have been made.
  EXPECT_EQ(internalHits.load(), 0);
}

}  // namespace
}  // namespace quorvel
