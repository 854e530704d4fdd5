// Plug-in benchmarks: what plug-in hooks add to CreateSpot through the facade, the time of
// a full load of 50 small plug-ins, and the memory of an idle script engine.
//
// CreateSpot runs on one catalogue in a temporary data folder with three facades: no
// plug-in service, the demo plug-in enabled, and ten plug-ins each holding one
// onSpotCreate hook. After the Google Benchmark cases a comparison runs bare and ten
// alternately in rounds (so a busy machine slows both alike) and prints the median of the
// per-round ratio against its target (at most 1.3).
//
// Run: build-*/bench/plugin_bench [--benchmark_filter=...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app.h"
#include "bench_support.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/core/script_engine.h"
#include "services/plugin_gateway.h"
#include "services/plugin_service.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::bench::Clock;

// Being noreturn, it lets callers use a result right after the failed case has been handled,
// without an else branch.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

// The stream is a temporary that closes at the end of the statement, so the text is on file before
// a service created next reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes a map from file name to true, for example {"enabled_states": {"hook00.js": true}}. Call
// it before the service for that folder is created or loads, as the setup below does.
void enableAll(const fs::path& dataDir, const std::vector<std::string>& names) {
  nlohmann::json states = nlohmann::json::object();
  for (const auto& n : names) states[n] = true;
  write(dataDir / "plugins_config.json", nlohmann::json{{"enabled_states", states}}.dump(2));
}

// The codename is unique per number, while the latitude repeats after 1,000 spots: number 1234
// lies at 51.4 + 234 * 0.0001 = 51.4234.
Spot benchSpot(int i) {
  Spot s;
  s.Codename = fmt::format("Bench {}", i);
  s.Latitude = 51.4 + (i % 1000) * 1e-4;
  s.Longitude = 6.8;
  s.Category = "Industrial";
  s.Status = "Unexplored";
  s.DangerLevel = "Low";
  s.Accessibility = "Open";
  return s;
}

// Holds the one catalogue and the three facades that write to it, so its growth affects them all.
// The order of the members matters: the services get a plain pointer to the gateway, which is
// declared first and therefore destroyed after them, and the facades go before both.
struct World {
  fs::path root;
  services::PluginApiGateway gateway;
  std::shared_ptr<services::PluginService> demo, ten;
  std::unique_ptr<app::App> bare, withDemo, withTen;
  // Shared by the three facades, so a codename is never used twice in the catalogue.
  int next = 0;

  World() : root(fs::temp_directory_path() / fmt::format("quorvel-plugin-bench-{}", ::getpid())) {
    fs::remove_all(root);
    db::setDataDir(root / "data");
    if (auto st = db::InitDB(); !st) die("InitDB: " + st.error().message);

    // The demo plug-in is written into an empty folder by the first load.
    services::PluginServiceOptions o;
    // The options object is reused for the second service; the gateway stays and the data folder
    // changes.
    o.gateway = &gateway;
    o.dataDir = root / "demo";
    enableAll(o.dataDir, {"demo_plugin.js"});
    demo = std::make_shared<services::PluginService>(o);

    o.dataDir = root / "ten";
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
      names.push_back(fmt::format("hook{:02}.js", i));
      write(o.dataDir / "plugins" / names.back(),
            "var seen = 0;\nregisterHook('onSpotCreate', function (spot) { if (spot.codename) seen++; });\n");
    }
    enableAll(o.dataDir, names);
    ten = std::make_shared<services::PluginService>(o);
    // With fewer hooks loaded, the ratio against the bare facade would look better than it is, so
    // the run stops here.
    if (ten->GetLoadedPlugins().size() != 10) die("ten plug-ins did not load");

    // Each facade has its own settings file, and this one gets no plug-in service.
    bare = std::make_unique<app::App>(app::AppOptions{.settingsPath = root / "bare.json"});
    withDemo = std::make_unique<app::App>(app::AppOptions{.settingsPath = root / "demo.json", .plugins = demo});
    withTen = std::make_unique<app::App>(app::AppOptions{.settingsPath = root / "ten.json", .plugins = ten});
  }
  ~World() { fs::remove_all(root); }

  // Building the spot is part of the measured time, equally for each facade.
  void create(app::App& a) {
    auto id = a.CreateSpot(benchSpot(next++));
    if (!id) die("CreateSpot: " + id.error().message);
  }
};

// Built on the first call. The cases call it ahead of their timed loop, so opening the catalogue
// and loading plug-ins is not measured.
World& world() {
  static World w;
  return w;
}

// The facade is picked before the loop: 0 is bare, 1 the demo plug-in, anything else the ten
// plug-ins.
void BM_CreateSpot(benchmark::State& state, int which) {
  World& w = world();
  app::App& a = which == 0 ? *w.bare : which == 1 ? *w.withDemo : *w.withTen;
  for (auto _ : state) w.create(a);
}
BENCHMARK_CAPTURE(BM_CreateSpot, bare, 0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CreateSpot, demo_plugin, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CreateSpot, ten_plugins, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writing the files and creating the service happen before the loop; what is timed is LoadPlugins,
// repeated on the same service. Doubled braces in the script text are fmt's escape for single
// ones.
void BM_LoadPlugins50(benchmark::State& state) {
  World& w = world();
  services::PluginServiceOptions o;
  o.gateway = &w.gateway;
  o.dataDir = w.root / "fifty";
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back(fmt::format("small{:02}.js", i));
    write(o.dataDir / "plugins" / names.back(),
          fmt::format("log('small {} ready');\nregisterHook('onSpotCreate', function (s) {{ return s.id; }});\n"
                      "registerUI('sidebar_tabs', {{id: 'tab{}', label: 'Tab {}', icon: 'Compass', html: '<p>x</p>'}});\n",
                      i, i, i));
  }
  enableAll(o.dataDir, names);
  services::PluginService service(o);
  for (auto _ : state) {
    if (!service.LoadPlugins()) die("LoadPlugins failed");
  }
  // Reported rather than checked: a figure below 50 means that the time covers fewer plug-ins than
  // the name says.
  state.counters["plugins"] = static_cast<double>(service.GetLoadedPlugins().size());
}
BENCHMARK(BM_LoadPlugins50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Creates a new engine in each iteration, so the time is that of creation, setup and one small
// script. The byte count is read while the engine is still alive, and the last iteration's value
// is reported.
void BM_IdleEngineMemory(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto engine = script::Engine::create();
    if (!engine) die("engine");
    auto noop = [](script::NativeCall&) -> std::optional<nlohmann::json> { return std::nullopt; };
    // The functions must exist before the script runs, because it calls registerHook at its top
    // level.
    for (const char* g : {"registerUI", "log", "httpGet", "registerHook"}) (void)(*engine)->defineFunction(g, noop);
    (void)(*engine)->defineObject("quorvel", {{"request", noop}});
    (void)(*engine)->run("registerHook('onSpotCreate', function (s) { log(s.codename); });", "idle.js");
    bytes = (*engine)->memoryInUse();
  }
  state.counters["engine_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IdleEngineMemory)->Unit(benchmark::kMicrosecond);

// Bare and ten alternately; the median of the per-round ratios.
void compareTenToBare() {
  World& w = world();
  constexpr int kRounds = 15, kPerRound = 200;
  std::vector<double> ratios;
  double bareMs = 0, tenMs = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto timeOf = [&](app::App& a) {
      auto t0 = Clock::now();
      for (int i = 0; i < kPerRound; ++i) w.create(a);
      return bench::ms(Clock::now() - t0);
    };
    double b, t;
    // Even rounds time bare first, odd rounds ten first. The catalogue grows with each call, and
    // swapping the order keeps that growth from always falling on the same side.
    if (r % 2) {
      t = timeOf(*w.withTen);
      b = timeOf(*w.bare);
    } else {
      b = timeOf(*w.bare);
      t = timeOf(*w.withTen);
    }
    bareMs += b;
    tenMs += t;
    ratios.push_back(t / b);
  }
  double ratio = bench::median(ratios);
  std::printf("\nCreateSpot, ten plug-ins with one hook each / no plug-in: %.3f (target <= 1.30) %s\n", ratio,
              ratio <= 1.3 ? "ok" : "MISSED");
  // Both sums cover 15 * 200 = 3,000 calls, so 600 ms in total prints as 200.0 us per call.
  std::printf("  per call: bare %.1f us, ten %.1f us (%d rounds of %d)\n", bareMs * 1000 / (kRounds * kPerRound),
              tenMs * 1000 / (kRounds * kPerRound), kRounds, kPerRound);
}

}  // namespace

int main(int argc, char** argv) {
  log::init(false);
  log::setCaptureForTesting([](log::Level, std::string_view) {});  // plug-in log lines are not the subject
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows; anything left over is a typing error and ends the
  // run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Runs whatever --benchmark_filter selects, and a missed target does not change the exit code.
  compareTenToBare();
  benchmark::Shutdown();
  return 0;
}
