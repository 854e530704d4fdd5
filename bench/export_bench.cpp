// Tour export: GPX and KML of a 500-spot tour with five research waypoints per spot, plain
// and with the lock open (every spot and waypoint field decrypted on the way out).
//
// "file" cases run the whole export (tour load, waypoint reads, XML, temporary file,
// fsync, rename); "build" cases only produce the bytes from an already loaded tour (waypoint
// reads included); "build" minus "waypoint reads" is what the XML writing itself costs.
//
// Run: build-*/bench/export_bench [--benchmark_filter=...]
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "db/tours_repo.h"
#include "logger/logger.h"
#include "services/export_service.h"
#include "services/recherche_service.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kSpots = 500;
constexpr int kWaypointsPerSpot = 5;
const std::string kKey(32, '\x5a');
constexpr const char* kWaypointTypes[] = {"Structure", "Parking", "Entry Point", "Camera/Infiltration", "Parking"};

enum class Kind { Plain, Encrypted };

void useKey(Kind kind) { quorvel::bench::useKey(kind == Kind::Encrypted, kKey); }

// One catalogue per kind in its own temporary folder, built on first use.
struct Catalogue {
  fs::path dir;
  int64_t tourId = 0;
};

Catalogue build(Kind kind) {
  Catalogue c;
  c.dir = fs::temp_directory_path() /
          ("quorvel-export-bench-" + std::to_string(std::random_device{}()) + (kind == Kind::Plain ? "-p" : "-e"));
  fs::create_directories(c.dir);
  db::setInstance(nullptr);
  db::setDataDir(c.dir);
  useKey(kind);
  auto database = db::InitDB();
  if (!database) {
    std::fprintf(stderr, "InitDB: %s\n", database.error().message.c_str());
    std::exit(1);
  }
  db::Database& d = **database;
  RechercheService recherche;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> lat(50.3, 52.5), lon(5.9, 9.4), off(-0.002, 0.002);

  auto tx = d.begin();
  std::vector<int64_t> spotIds;
  for (int i = 0; i < kSpots; ++i) {
    double la = lat(rng), lo = lon(rng);
    auto state = crypto::snapshot();
    auto real = crypto::encryptValueWith("Zeche Nummer " + std::to_string(i) + " & Kokerei", *state);
    auto r = d.run(
        "INSERT INTO spots (codename, real_name, latitude, longitude, category, status, danger_level, accessibility)"
        " VALUES (?, ?, ?, ?, 'Industrial', 'Researched', 'Medium', 'Open')",
        {"Objekt-" + std::to_string(i), *real, *crypto::coordinateParam(la, *state),
         *crypto::coordinateParam(lo, *state)});
    spotIds.push_back(r->lastInsertId);
    for (int w = 0; w < kWaypointsPerSpot; ++w)
      recherche.CreateWaypoint(SpotWaypoint{0, r->lastInsertId, kWaypointTypes[w], la + off(rng), lo + off(rng),
                                            "Zaun an der Nordseite, Lücke hinter dem <Tor> & Schild\nzweite Zeile"});
  }
  auto t = d.run("INSERT INTO tours (title, planned_date, description) VALUES ('Ruhrgebiet', '2026-06-15', ?)",
                 {std::string(R"({"general_description":"Drei Tage, Start am Bahnhof","legs":[]})")});
  c.tourId = t->lastInsertId;
  for (int i = 0; i < kSpots; ++i)
    d.run("INSERT INTO tour_spots (tour_id, spot_id, visit_order) VALUES (?, ?, ?)", {c.tourId, spotIds[i], i + 1});
  (void)tx->commit();
  return c;
}

std::vector<fs::path> gBuilt;  // removed at exit

Catalogue& catalogue(Kind kind) {
  static Catalogue plain, encrypted;
  Catalogue& c = kind == Kind::Plain ? plain : encrypted;
  if (c.tourId == 0) {
    c = build(kind);
    gBuilt.push_back(c.dir);
  }
  // Switch the shared handle to this catalogue.
  if (db::dataDir() != c.dir) {
    db::setInstance(nullptr);
    db::setDataDir(c.dir);
    (void)db::InitDB();
  }
  useKey(kind);
  return c;
}

void BM_ExportFile(benchmark::State& state, bool kml, Kind kind) {
  Catalogue& c = catalogue(kind);
  ExportService svc;
  std::string path = (c.dir / (kml ? "tour.kml" : "tour.gpx")).string();
  for (auto _ : state) {
    auto r = kml ? svc.ExportTourToKML(c.tourId, path) : svc.ExportTourToGPX(c.tourId, path);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}

void BM_BuildOnly(benchmark::State& state, bool kml, Kind kind) {
  Catalogue& c = catalogue(kind);
  ExportService svc;
  auto tour = tours::GetTourByID(c.tourId);
  if (!tour || !*tour) {
    state.SkipWithError("tour not loaded");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = kml ? svc.buildKML(**tour) : svc.buildGPX(**tour);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The 500 per-spot waypoint reads the builders make; build minus this is the XML cost.
void BM_WaypointReads(benchmark::State& state, Kind kind) {
  Catalogue& c = catalogue(kind);
  ExportService svc;
  auto tour = tours::GetTourByID(c.tourId);
  if (!tour || !*tour) {
    state.SkipWithError("tour not loaded");
    return;
  }
  for (auto _ : state)
    for (const Spot& s : (*tour)->Spots) benchmark::DoNotOptimize(svc.getWaypointsForSpot(s.ID));
}

BENCHMARK_CAPTURE(BM_ExportFile, gpx_plain, false, Kind::Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ExportFile, kml_plain, true, Kind::Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_BuildOnly, gpx_plain, false, Kind::Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_BuildOnly, kml_plain, true, Kind::Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_WaypointReads, plain, Kind::Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ExportFile, gpx_encrypted, false, Kind::Encrypted)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ExportFile, kml_encrypted, true, Kind::Encrypted)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  log::setCaptureForTesting([](log::Level, std::string_view) {});  // keep the figures readable
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  db::setInstance(nullptr);
  for (const auto& dir : gBuilt) fs::remove_all(dir, ec);
  return 0;
}
