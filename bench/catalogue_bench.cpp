// Catalogue benchmarks: the stores against the bare SQLite work they cannot avoid.
//
// The cases run on a shared catalogue of 100,000 spots with research records (one source,
// two waypoints each), built once per kind (plain or encrypted) in a temporary data folder.
// A comparison runs its baseline and its subject alternately in every round, so a busy
// machine slows both alike (the order alternates); its figure is the median over the
// rounds of the per-round ratio (or difference) of CPU time, wall time beside.
// After the run a table prints every comparison's figure against its target.
//
// To add a case: append a Comparison to comparisons() (a ratio against a baseline, or a
// cost per unit of the difference), or register an ordinary benchmark for a plain figure.
//
// Run: build-*/bench/catalogue_bench [--benchmark_filter=...]
#include <sqlite3.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "db/crypto.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "db/spots_repo.h"
#include "logger/logger.h"
#include <malloc.h>

namespace {

using quorvel::bench::median;

namespace fs = std::filesystem;
using namespace quorvel;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

constexpr int kSpots = 100'000;
constexpr int kEncryptedFieldsPerSpot = 7;  // real name, notes, history, owner, cadastral, lat, lon
constexpr const char* kPrefixQuery = "mil";
const std::string kKey(32, '\x5a');

// ---------------------------------------------------------------------------------------
// Shared catalogues

enum class Kind { Plain, Encrypted };

class Catalogues {
 public:
  static Catalogues& get() {
    static Catalogues c;
    return c;
  }

  // Makes `kind` the open catalogue (building it on first use) and sets the key state.
  void use(Kind kind) {
    quorvel::bench::useKey(kind == Kind::Encrypted, kKey);
    if (current_ == kind && db::instance()) return;
    fs::path dir = root_ / (kind == Kind::Plain ? "plain" : "encrypted");
    db::setDataDir(dir);
    current_ = kind;
    if (ready_[static_cast<int>(kind)]) {
      // Already built and migrated in this run: reopening is enough to switch.
      auto opened = db::Database::open(dir / "database.db");
      if (!opened || !(*opened)->exec("PRAGMA foreign_keys = ON;")) die("reopen failed");
      db::setInstance(std::move(*opened));
      return;
    }
    bool fresh = !fs::exists(dir / "database.db");
    if (auto r = db::InitDB(); !r) die("InitDB: " + r.error().message);
    if (fresh) populate();
    ready_[static_cast<int>(kind)] = true;
  }

  fs::path databasePath(Kind kind) const {
    return root_ / (kind == Kind::Plain ? "plain" : "encrypted") / "database.db";
  }

  // Called from main: static destruction order would not keep the database handle alive.
  void cleanup() {
    db::setInstance(nullptr);
    std::error_code ec;
    if (!keep_) fs::remove_all(root_, ec);
  }

 private:
  // QUORVEL_BENCH_DIR keeps the catalogues in that folder across runs (for profiling).
  Catalogues() {
    if (const char* keep = std::getenv("QUORVEL_BENCH_DIR"); keep && *keep) {
      root_ = keep;
      keep_ = true;
    } else {
      root_ = fs::temp_directory_path() / fmt::format("quorvel-bench-{}", std::random_device{}());
    }
    fs::create_directories(root_);
  }

  // Inserts straight through SQL in one transaction; values are sealed when the key state
  // says writes encrypt, exactly as the stores would store them.
  void populate() {
    static const char* kWords[] = {"Zeche", "Mill", "Bunker", "Werk", "Halle", "Villa", "Klinik", "Depot"};
    static const char* kCategories[] = {"Industrial", "Military", "Hospital", "Residential", "Other"};
    static const char* kStatuses[] = {"Unexplored", "Researched", "Visited", "Demolished"};
    static const char* kDangers[] = {"Low", "Medium", "High"};
    static const char* kAccess[] = {"Open", "Difficult", "Locked", "Unknown"};
    const std::string notes =
        "## Zugang\nDurch das Tor an der Nordseite, Zaun teilweise offen.\n\n## Beobachtungen\n"
        "Hallen weitgehend leer, Treppenhaus intakt, Dach an zwei Stellen eingestürzt.";
    const std::string history = "1898 gegründet, 1924 erweitert, 1967 stillgelegt, seit 1990 leerstehend.";

    auto& conn = *db::instance();
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> lat(50.3, 52.5), lon(5.9, 9.4);
    auto seal = [](std::string_view v) { return *crypto::EncryptValue(v); };
    auto coord = [](double x) { return *crypto::coordinateParam(x, *crypto::snapshot()); };

    auto tx = conn.begin();
    for (int i = 0; i < kSpots; ++i) {
      const std::string codename = fmt::format("{} {}", kWords[i % 8], i);
      auto spot = conn.run(
          "INSERT INTO spots (codename, real_name, latitude, longitude, category, status, danger_level, "
          "accessibility, notes_markdown, history_chronicle, sub_status, owner_info, cadastral_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'In Research', ?, ?)",
          {codename, seal(fmt::format("Schachtanlage {}", i)), coord(lat(rng)), coord(lon(rng)), kCategories[i % 5],
           kStatuses[i % 4], kDangers[i % 3], kAccess[i % 4], seal(notes), seal(history),
           seal(fmt::format("Eigentümer GmbH {}", i % 97)), seal(fmt::format("05113-{:03}-{:05}", i % 500, i))});
      if (!spot) die("populate: " + spot.error().message);
      const int64_t id = spot->lastInsertId;
      (void)conn.run(
          "INSERT INTO spot_sources (spot_id, source_type, source_title, source_date, findings_summary, url) "
          "VALUES (?, 'Archive', ?, '1931', ?, ?)",
          {id, seal("Stadtarchiv Bestand 12"), seal("Lageplan mit Schachtgebäude und Kaue"),
           seal("https://archiv.example/12")});
      for (const char* type : {"Parking", "Entry Point"}) {
        (void)conn.run(
            "INSERT INTO spot_waypoints (spot_id, wp_type, latitude, longitude, description) VALUES (?, ?, ?, ?, ?)",
            {id, type, coord(lat(rng)), coord(lon(rng)), seal("am Waldweg")});
      }
    }
    if (auto c = tx->commit(); !c) die("populate commit: " + c.error().message);
  }

  fs::path root_;
  bool keep_ = false;
  bool ready_[2] = {false, false};
  Kind current_ = Kind::Plain;
};

// ---------------------------------------------------------------------------------------
// Bare SQLite: the same statements on a connection of its own, every column read once.

constexpr const char* kAllSpotsSql =
    "SELECT id, codename, real_name, latitude, longitude, category, status, danger_level, accessibility, "
    "notes_markdown, history_chronicle, sub_status, owner_info, cadastral_id, created_at, updated_at "
    "FROM spots ORDER BY codename ASC";
constexpr const char* kSearchSql =
    "SELECT s.id, s.codename, s.real_name, s.latitude, s.longitude, s.category, s.status, s.danger_level, "
    "s.accessibility, s.notes_markdown, s.history_chronicle, s.sub_status, s.owner_info, s.cadastral_id, "
    "s.created_at, s.updated_at FROM spots s JOIN spots_fts f ON f.rowid = s.id WHERE spots_fts MATCH ? "
    "ORDER BY s.codename ASC";

class BareScan {
 public:
  BareScan(const fs::path& db, const char* sql) {
    sqlite3_open_v2(db.c_str(), &h_, SQLITE_OPEN_READONLY, nullptr);
    if (sqlite3_prepare_v2(h_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      die(std::string("bare prepare: ") + sqlite3_errmsg(h_));
  }
  ~BareScan() {
    sqlite3_finalize(stmt_);
    sqlite3_close(h_);
  }
  // Steps through all rows; returns rows and a checksum of everything read.
  std::pair<int64_t, uint64_t> run(const char* match = nullptr) {
    if (match) sqlite3_bind_text(stmt_, 1, match, -1, SQLITE_STATIC);
    int64_t rows = 0;
    uint64_t sum = 0;
    const int n = sqlite3_column_count(stmt_);
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt_, i)) {
          case SQLITE_INTEGER: sum += static_cast<uint64_t>(sqlite3_column_int64(stmt_, i)); break;
          case SQLITE_FLOAT: sum += static_cast<uint64_t>(sqlite3_column_double(stmt_, i)); break;
          case SQLITE_TEXT: {
            const unsigned char* t = sqlite3_column_text(stmt_, i);
            int len = sqlite3_column_bytes(stmt_, i);
            sum += static_cast<uint64_t>(len) + (len ? t[0] : 0);
            break;
          }
          default: break;
        }
      }
    }
    sqlite3_reset(stmt_);
    return {rows, sum};
  }

 private:
  sqlite3* h_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Comparisons

void keepFreedMemory();

struct Comparison {
  enum class Figure {
    Ratio,        // subject / baseline, target is the highest ratio
    CostPerUnit,  // (subject - baseline) / units, target in microseconds
  };
  std::string name;   // benchmark name
  std::string label;  // line of the summary table
  Figure figure = Figure::Ratio;
  double target = 1.5;
  double units = 1;
  int rounds = 9;
  // Runs with freed memory kept in the heap (keepFreedMemory). Process-wide and lasting,
  // so cases with it come last.
  bool keepFreed = false;
  // The prepare steps are not timed (switching catalogues, key state).
  std::function<void()> prepareBaseline, baseline, prepareSubject, subject;
};

struct Outcome {
  double baseCpu, subjCpu, baseWall, subjWall;  // medians, ns
  double cpuRatio, wallRatio;                   // medians of the per-round ratios
  double cpuDiff, wallDiff;                     // medians of the per-round differences, ns
};
std::map<std::string, Outcome>& outcomes() {
  static std::map<std::string, Outcome> m;
  return m;
}

// The whole process's: a long list is opened partly on helper threads.
double cpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Page faults cost more than the work they interrupt on a virtual machine; shown per call.
double minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt);
}

void runComparison(benchmark::State& state, const Comparison& c) {
  if (c.keepFreed) keepFreedMemory();
  struct Sample {
    double cpu, wall, faults;
  };
  auto timed = [](const std::function<void()>& prepare, const std::function<void()>& fn) {
    prepare();
    auto w0 = std::chrono::steady_clock::now();
    double f0 = minorFaults();
    double c0 = cpuNs();
    fn();
    double cpu = cpuNs() - c0;
    return Sample{cpu, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count(),
                  minorFaults() - f0};
  };
  // One untimed round warms caches and prepared statements on both sides.
  timed(c.prepareBaseline, c.baseline);
  timed(c.prepareSubject, c.subject);
  std::vector<double> baseCpu, subjCpu, baseWall, subjWall, cpuRatio, wallRatio, cpuDiff, wallDiff, baseFaults,
      subjFaults;
  bool subjectFirst = false;
  for (auto _ : state) {
    // Alternating the order keeps either side from always inheriting the other's caches.
    Sample b, s;
    if (subjectFirst) {
      s = timed(c.prepareSubject, c.subject);
      b = timed(c.prepareBaseline, c.baseline);
    } else {
      b = timed(c.prepareBaseline, c.baseline);
      s = timed(c.prepareSubject, c.subject);
    }
    subjectFirst = !subjectFirst;
    baseCpu.push_back(b.cpu);
    subjCpu.push_back(s.cpu);
    baseWall.push_back(b.wall);
    subjWall.push_back(s.wall);
    cpuRatio.push_back(s.cpu / b.cpu);
    wallRatio.push_back(s.wall / b.wall);
    cpuDiff.push_back(s.cpu - b.cpu);
    baseFaults.push_back(b.faults);
    subjFaults.push_back(s.faults);
    wallDiff.push_back(s.wall - b.wall);
    state.SetIterationTime(s.wall / 1e9);
  }
  Outcome o{median(baseCpu),  median(subjCpu),   median(baseWall), median(subjWall),
            median(cpuRatio), median(wallRatio), median(cpuDiff),  median(wallDiff)};
  outcomes()[c.name] = o;
  state.counters["base_cpu_ms"] = o.baseCpu / 1e6;
  state.counters["subj_cpu_ms"] = o.subjCpu / 1e6;
  state.counters["cpu_ratio"] = o.cpuRatio;
  state.counters["base_faults"] = median(baseFaults);
  state.counters["subj_faults"] = median(subjFaults);
}

// Store calls that must succeed; a failure ends the run with its message.
template <class F>
std::function<void()> checked(F call) {
  return [call] {
    auto r = call();
    if (!r) die(r.error().message);
    benchmark::DoNotOptimize(r->data());
  };
}

std::function<void()> use(Kind kind) {
  return [kind] { Catalogues::get().use(kind); };
}

std::function<void()> bare(Kind kind, const char* sql, const char* match = nullptr) {
  return [kind, sql, match] {
    static std::map<std::pair<int, const char*>, std::unique_ptr<BareScan>> scans;
    auto& scan = scans[{static_cast<int>(kind), sql}];
    if (!scan) scan = std::make_unique<BareScan>(Catalogues::get().databasePath(kind), sql);
    auto [rows, sum] = scan->run(match);
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(sum);
  };
}

const std::string kPrefixMatch = std::string(kPrefixQuery) + "*";

// Keeps up to 128 MiB of freed heap and serves blocks up to 32 MiB from the heap instead
// of their own mappings, so a second large list does not fault its memory in again.
void keepFreedMemory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

std::vector<Comparison> comparisons() {
  using F = Comparison::Figure;
  return {
      {"GetAllSpots_vs_BareScan", "GetAllSpots vs bare SQLite scan, 16 columns", F::Ratio, 1.5, 1, 9, false,
       use(Kind::Plain), bare(Kind::Plain, kAllSpotsSql), use(Kind::Plain), checked([] { return spots::GetAllSpots(); })},
      {"SearchSpotsPrefix_vs_BareFts", "SearchSpots \"mil\" vs bare FTS5 query", F::Ratio, 1.5, 1, 15, false,
       use(Kind::Plain), bare(Kind::Plain, kSearchSql, kPrefixMatch.c_str()), use(Kind::Plain),
       checked([] { return spots::SearchSpots(kPrefixQuery, {}); })},
      {"GetAllSpotsEncrypted_vs_Plain", "GetAllSpots encrypted: cost per encrypted field", F::CostPerUnit, 1.5,
       static_cast<double>(kSpots) * kEncryptedFieldsPerSpot, 7, false, use(Kind::Plain),
       checked([] { return spots::GetAllSpots(); }), use(Kind::Encrypted),
       checked([] { return spots::GetAllSpots(); })},
      // For information (no target): the same read when freed memory stays in the heap.
      // The program keeps glibc's default, which returns it: an idle backend stays small.
      {"GetAllSpots_vs_BareScan_KeepFreed", "GetAllSpots vs bare scan, freed memory kept", F::Ratio, 0, 1, 9,
       true, use(Kind::Plain), bare(Kind::Plain, kAllSpotsSql), use(Kind::Plain),
       checked([] { return spots::GetAllSpots(); })},
  };
}

void printSummary(const std::vector<Comparison>& list) {
  std::printf("\n%-50s %11s %11s %9s %9s %8s\n", "figure (median per round, CPU time)", "subject", "baseline",
              "figure", "target", "wall");
  for (const auto& c : list) {
    auto it = outcomes().find(c.name);
    if (it == outcomes().end()) continue;
    const Outcome& o = it->second;
    double value, wallValue;
    std::string unit;
    if (c.figure == Comparison::Figure::Ratio) {
      value = o.cpuRatio;
      wallValue = o.wallRatio;
      unit = "x";
    } else {
      value = o.cpuDiff / c.units / 1e3;
      wallValue = o.wallDiff / c.units / 1e3;
      unit = "us";
    }
    const std::string target = c.target > 0 ? fmt::format("{:6.2f}{:<2}", c.target, unit) : "     -  ";
    const char* verdict = c.target <= 0 ? "" : value <= c.target ? "ok" : "MISSED";
    std::printf("%-50s %9.1fms %9.1fms %7.3f%-2s %s %6.3f%-2s %s\n", c.label.c_str(), o.subjCpu / 1e6,
                o.baseCpu / 1e6, value, unit.c_str(), target.c_str(), wallValue, unit.c_str(), verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Database start-up lines would drown the table.
  quorvel::log::setCaptureForTesting([](quorvel::log::Level, std::string_view) {});
  static const std::vector<Comparison> list = comparisons();
  for (const auto& c : list) {
    benchmark::RegisterBenchmark(c.name.c_str(), [&c](benchmark::State& st) { runComparison(st, c); })
        ->Iterations(c.rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printSummary(list);
  benchmark::Shutdown();
  Catalogues::get().cleanup();
  return 0;
}
