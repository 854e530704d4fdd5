// Import: preview and import of a 100,000-waypoint GPX file (about 20 MB, written by the
// bench), gpsbabel converting the same file to CSV in the same run as the yardstick, and the
// facade's bulk create of 10,000 spots, plain and with the lock open.
//
// "PerRow" cases create the same spots one CreateSpot at a time inside one transaction
// (the import's former path, with a key snapshot and a statement lookup per spot) beside
// the bulk path. "peak_rss_mb" is the process's peak resident memory during the case
// (reset before it through /proc/self/clear_refs); gpsbabel's is its own child's peak.
//
// Run: build-*/bench/import_bench [--benchmark_filter=...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app.h"
#include "app/method_table.h"
#include "bench_support.h"
#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "db/spots_repo.h"
#include "logger/logger.h"
#include "services/import/import_service.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kWaypoints = 100'000;
constexpr int kBulk = 10'000;
constexpr int kExisting = 10'000;  // spots already in the catalogue for the duplicate search
const std::string kKey(32, '\x3c');

fs::path benchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvel-import-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A GPX 1.1 file as a phone app writes it: name, elevation, time, description and symbol.
const fs::path& gpxFile() {
  static const fs::path path = [] {
    fs::path p = benchDir() / "orte.gpx";
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(47.3, 55.0), lon(5.9, 15.0);
    for (int i = 0; i < kWaypoints; ++i) {
      out << fmt::format(
          "  <wpt lat=\"{:.6f}\" lon=\"{:.6f}\">\n    <ele>{}.5</ele>\n    <time>2025-05-{:02}T10:{:02}:00Z</time>\n"
          "    <name>Halle {} am Werk</name>\n    <desc>Tor im Norden, Zaun offen (Nr. {})</desc>\n"
          "    <sym>Flag, Blue</sym>\n  </wpt>\n",
          lat(rng), lon(rng), i % 400, 1 + i % 28, i % 60, i, i);
    }
    out << "</gpx>\n";
    return p;
  }();
  return path;
}

// A fresh catalogue in its own folder, with `existing` spots spread over Germany.
void freshCatalogue(int existing) {
  static int n = 0;
  fs::path dir = benchDir() / fmt::format("db{}", n++);
  fs::create_directories(dir);
  db::setInstance(nullptr);
  db::setDataDir(dir);
  auto database = db::InitDB();
  if (!database) {
    std::fprintf(stderr, "InitDB: %s\n", database.error().message.c_str());
    std::exit(1);
  }
  std::vector<Spot> spots;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> lat(47.3, 55.0), lon(5.9, 15.0);
  for (int i = 0; i < existing; ++i) {
    Spot s = importDefaults();
    s.Codename = fmt::format("Bestand {}", i);
    s.Latitude = lat(rng);
    s.Longitude = lon(rng);
    spots.push_back(std::move(s));
  }
  if (auto ids = spots::CreateSpots(spots); !ids) {
    std::fprintf(stderr, "CreateSpots: %s\n", ids.error().message.c_str());
    std::exit(1);
  }
}

// Peak resident memory since the last reset, in MB.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::vector<Spot> bulkSpots() {
  std::vector<Spot> out;
  out.reserve(kBulk);
  for (int i = 0; i < kBulk; ++i) {
    Spot s = importDefaults();
    s.Codename = fmt::format("Neu {}", i);
    s.RealName = fmt::format("Klarname {}", i);
    s.NotesMarkdown = "Zugang über den Bahndamm, Hunde auf dem Gelände.";
    s.Latitude = 51.0 + i * 1e-4;
    s.Longitude = 7.0 + i * 1e-4;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_PreviewImport(benchmark::State& state) {
  quorvel::bench::useKey(false, kKey);
  const auto& file = gpxFile();
  freshCatalogue(kExisting);
  size_t items = 0;
  resetPeak();
  for (auto _ : state) {
    auto p = ImportService{}.PreviewImport(file.string());
    if (!p) state.SkipWithError(p.error().message.c_str());
    items = p ? p->items.size() : 0;
    benchmark::DoNotOptimize(p);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["peak_rss_mb"] = peakMb();
}
BENCHMARK(BM_PreviewImport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportSpotsAll(benchmark::State& state) {
  quorvel::bench::useKey(state.range(0) != 0, kKey);
  const auto& file = gpxFile();
  ImportChoices all;
  for (int i = 0; i < kWaypoints; ++i) all.indices.push_back(i);
  resetPeak();
  for (auto _ : state) {
    state.PauseTiming();
    freshCatalogue(0);
    state.ResumeTiming();
    auto made = ImportService{}.ImportSpots(file.string(), all);
    if (!made || made->size() != static_cast<size_t>(kWaypoints))
      state.SkipWithError(made ? "short import" : made.error().message.c_str());
  }
  state.counters["peak_rss_mb"] = peakMb();
  state.SetLabel(state.range(0) ? "lock open" : "plain");
}
BENCHMARK(BM_ImportSpotsAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// gpsbabel reading the same GPX and writing CSV, as the user's other tool would.
void BM_GpsbabelToCsv(benchmark::State& state) {
  const auto& file = gpxFile();
  const std::string out = (benchDir() / "orte.csv").string();
  double childPeak = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("gpsbabel", "gpsbabel", "-i", "gpx", "-f", file.c_str(), "-o", "unicsv", "-F", out.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("gpsbabel failed or is not installed");
      break;
    }
    childPeak = static_cast<double>(ru.ru_maxrss) / 1024.0;
  }
  state.counters["peak_rss_mb"] = childPeak;
}
BENCHMARK(BM_GpsbabelToCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// The facade's bulk create of 10,000 spots through the method table (JSON decoding, store,
// hooks), then the same through the store alone, then one CreateSpot per spot.
void BM_CreateSpotsBridge(benchmark::State& state) {
  quorvel::bench::useKey(state.range(0) != 0, kKey);
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : bulkSpots()) arr.push_back(s);
  const nlohmann::json args = nlohmann::json::array({arr});
  for (auto _ : state) {
    state.PauseTiming();
    freshCatalogue(0);
    app::App app;
    app::MethodTable table(app);
    state.ResumeTiming();
    auto out = table.dispatch("CreateSpots", args);
    if (out.status != 200 || !out.body.contains("result")) state.SkipWithError(out.body.dump().c_str());
  }
  state.SetLabel(state.range(0) ? "lock open" : "plain");
}
BENCHMARK(BM_CreateSpotsBridge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `create` on the 10,000 spots, each time into a fresh catalogue.
template <class Create>
void createOnFreshCatalogue(benchmark::State& state, Create create) {
  quorvel::bench::useKey(state.range(0) != 0, kKey);
  const auto spots = bulkSpots();
  for (auto _ : state) {
    state.PauseTiming();
    freshCatalogue(0);
    state.ResumeTiming();
    create(state, spots);
  }
  state.SetLabel(state.range(0) ? "lock open" : "plain");
}

void BM_CreateSpotsStore(benchmark::State& state) {
  createOnFreshCatalogue(state, [](benchmark::State& st, const std::vector<Spot>& spots) {
    if (auto ids = spots::CreateSpots(spots); !ids) st.SkipWithError(ids.error().message.c_str());
  });
}
BENCHMARK(BM_CreateSpotsStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreateSpotsPerRow(benchmark::State& state) {
  createOnFreshCatalogue(state, [](benchmark::State& st, const std::vector<Spot>& spots) {
    auto tx = db::instance()->begin();
    for (const auto& s : spots)
      if (auto id = spots::CreateSpot(s); !id) st.SkipWithError(id.error().message.c_str());
    if (tx) (void)tx->commit();
  });
}
BENCHMARK(BM_CreateSpotsPerRow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quorvel::log::setCaptureForTesting([](quorvel::log::Level, std::string_view) {});  // keep the figures readable
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quorvel::db::setInstance(nullptr);
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
  return 0;
}
