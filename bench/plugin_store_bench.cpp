// Plug-in candidate store benchmarks.
//
// 1. Importing an Overpass Turbo export of 100,000 elements (the most one import takes)
//    in one transaction: read, bounded parse, scoring and insert.
// 2. Listing all 100,000 rows as candidate maps, and a filtered list.
//
// Run: build-*/bench/plugin_store_bench
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logger/logger.h"
#include "services/plugin_candidate_store.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

constexpr int kElements = 100000;

// Writes the export as text, element by element, so no JSON document of that size is held in
// memory. It also sets up logging, as BENCHMARK_MAIN leaves no place for it.
struct Fixture {
  fs::path dir;
  fs::path file;
  Fixture() {
    log::init(false);
    dir = fs::temp_directory_path() / fmt::format("quorvel-plugin-store-bench-{}", getpid());
    fs::create_directories(dir);
    file = dir / "export.json";
    std::ofstream out(file);
    out << R"({"version":0.6,"elements":[)";
    for (int i = 0; i < kElements; ++i) {
      // Positions form a grid of 1,000 latitudes by 100 longitudes. Element 1234 is a way with id
      // 1001234 at 50 + 234 * 0.002 = 50.468 and 6 + 1 * 0.02 = 6.02.
      out << (i ? "," : "")
          << fmt::format(R"({{"type":"{}","id":{},"lat":{},"lon":{},"tags":{{"name":"Objekt {}","abandoned":"yes",)"
                         R"("building":"industrial","landuse":"industrial","wikidata":"Q{}","start_date":"1912"}}}})",
                         i % 3 ? "way" : "node", 1000000 + i, 50 + (i % 1000) * 0.002, 6 + (i / 1000) * 0.02, i, i);
    }
    out << "]}";
  }
  ~Fixture() { fs::remove_all(dir); }
};

// One file serves all cases and is deleted at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Import100k(benchmark::State& state) {
  auto& f = fixture();
  services::PluginCandidateStore store(f.dir);
  for (auto _ : state) {
    auto n = store.ImportFile(f.file);
    // Later iterations import the same ids into the same store and must still report the full
    // count.
    if (!n || *n != kElements) state.SkipWithError("import failed");
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(f.file)) / 1e6;
  (void)store.Uninstall();
}
BENCHMARK(BM_Import100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_List(benchmark::State& state) {
  auto& f = fixture();
  services::PluginCandidateStore store(f.dir);
  if (!store.ImportFile(f.file)) state.SkipWithError("import failed");
  // "Objekt 99" occurs in 1 + 10 + 100 + 1,000 = 1,111 names: 99, 990 to 999, 9900 to 9999 and
  // 99000 to 99999.
  const std::string query = state.range(0) ? "Objekt 99" : "";
  for (auto _ : state) {
    auto r = store.List(query, "");
    if (!r) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
  (void)store.Uninstall();
}
BENCHMARK(BM_List)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
