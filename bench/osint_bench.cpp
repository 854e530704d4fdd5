// Place finder benchmarks.
//
// 1. A 100,000-element Overpass answer (about 30 MB, tag maps like real ones) through the
//    whole path of a live search after the network: streamed reading, conversion, scoring,
//    sort and caching in the catalogue; against a bare parse of the same bytes by the same
//    JSON library. Target: at most 3x.
// 2. An offline search, 20 km around Essen, over a cache of 1,000,000 places spread over
//    Germany. Target: under 100 ms.
// Rounds alternate subject and baseline; figures are medians.
//
// Run: build-*/bench/osint_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"
#include "services/osint_search.h"

namespace {

using namespace quorvel;
using quorvel::bench::median;
using quorvel::bench::ms;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Builds the elements as one JSON document and returns its text. The kind follows i % 6 and the
// type i % 3, so element 3 is a node with historic=mine and element 4 a way with
// landuse=industrial. As 6 is a multiple of 3, nodes carry just the kinds at index 0 and 3. The
// generator comes in by reference and a fixed seed in main keeps the coordinates repeatable.
std::string makeAnswer(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> lat(51.2, 51.7), lon(6.6, 7.4);
  const char* kinds[][2] = {{"building", "ruins"}, {"abandoned", "yes"}, {"railway", "disused"},
                            {"historic", "mine"}, {"landuse", "industrial"}, {"disused:amenity", "school"}};
  nlohmann::json els = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    nlohmann::json tags = {{kinds[i % 6][0], kinds[i % 6][1]},
                           {"name", fmt::format("Objekt Nummer {} an der alten Zechenbahn", i)},
                           {"operator", "Ruhrkohle AG"},
                           {"start_date", "1911"},
                           {"building:levels", "3"},
                           {"access", "private"},
                           {"check_date", "2023-05-01"},
                           {"source", "survey;aerial imagery"},
                           {"wikidata", fmt::format("Q{}", 100000 + i)},
                           {"description", "Ehemaliges Verwaltungsgebäude mit Kaue und Lampenstube, seit Jahren leer"}};
    nlohmann::json el = {{"type", i % 3 == 0 ? "node" : "way"}, {"id", 100000000 + i}, {"tags", tags}};
    if (i % 3 == 0) {
      el["lat"] = lat(rng);
      el["lon"] = lon(rng);
    } else {
      // A way has no position of its own in an Overpass answer; its point sits in "center", so the
      // reader has to handle both shapes.
      el["center"] = {{"lat", lat(rng)}, {"lon", lon(rng)}};
    }
    els.push_back(std::move(el));
  }
  nlohmann::json doc = {{"version", 0.6},
                        {"generator", "Overpass API 0.7.62.1 084b4234"},
                        {"osm3s", {{"timestamp_osm_base", "2026-03-01T18:04:52Z"}}},
                        {"elements", els}};
  // Indenting by one space adds line breaks and blanks, which both the bare parse and the pipeline
  // must read through.
  return doc.dump(1);
}

}  // namespace

int main() {
  log::init(false);
  fs::path dir = fs::temp_directory_path() / fmt::format("osint-bench-{}", ::getpid());
  fs::create_directories(dir);
  // Must come before InitDB, so that the catalogue is opened in the temporary folder.
  db::setDataDir(dir);
  if (auto r = db::InitDB(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::mt19937 rng(7);
  const std::string body = makeAnswer(100000, rng);
  std::printf("answer: %.1f MB\n", body.size() / 1e6);

  OSINTSearchService svc;
  std::vector<double> ratios, pipeMs, parseMs, readMs, cacheMs;
  // Both sides work on the same bytes in each round. The parsed document `bare` lives until the
  // end of the round, so freeing it falls outside both measured spans.
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto bare = nlohmann::json::parse(body);
    auto t1 = Clock::now();
    // The point is the same one the offline search below uses as its centre.
    auto results = osint::resultsFromBody(body, 51.4556, 7.0116);
    if (!results) return 1;
    auto tRead = Clock::now();
    svc.cacheResults(*results);
    auto t2 = Clock::now();
    readMs.push_back(ms(tRead - t1));
    cacheMs.push_back(ms(t2 - tRead));
    parseMs.push_back(ms(t1 - t0));
    pipeMs.push_back(ms(t2 - t1));
    // The pipeline is reading plus caching, t1 to t2. With a parse of 200 ms and a pipeline of 500
    // ms the round gives 2.5. The printed ratio is the median of these values, so it can differ
    // slightly from the quotient of the two printed medians.
    ratios.push_back(ms(t2 - t1) / ms(t1 - t0));
    benchmark::DoNotOptimize(bare);
  }
  std::printf("bare parse %.0f ms, pipeline %.0f ms, ratio %.2f (target <= 3)\n", median(parseMs), median(pipeMs),
              median(ratios));
  std::printf("  of the pipeline: reading, scoring and sort %.0f ms, cache %.0f ms\n", median(readMs), median(cacheMs));

  // 1,000,000 cached places over Germany.
  {
    // Empties the cache of the places stored by the first part, so that the row count of the
    // second part is its own.
    auto* d = db::instance();
    (void)d->run("DELETE FROM osint_cache");
    std::uniform_real_distribution<double> lat(47.3, 55.0), lon(5.9, 15.0);
    std::vector<OSINTResult> batch;
    for (int i = 0; i < 1000000; ++i) {
      OSINTResult r;
      r.OSMType = "node";
      // The running number keeps type and id together unique, so no two places of this run share
      // an identity.
      r.OSMID = i;
      r.Name = fmt::format("Ort {}", i);
      // The two categories alternate and the search below asks for both, so the category filter
      // excludes none of these rows and the distance has to do the narrowing.
      r.Category = i % 2 ? "buildings" : "industry";
      r.Latitude = lat(rng);
      r.Longitude = lon(rng);
      r.Tags = {{"abandoned", "yes"}, {"name", r.Name}};
      r.Reason = "als verlassen markiert";
      r.Score = i % 20;
      batch.push_back(std::move(r));
      // Writing in batches keeps at most 100,000 results in memory. 1,000,000 divides evenly into
      // ten batches; with a total that is not a multiple of 100,000 the rest would need one more
      // call after the loop.
      if (batch.size() == 100000) {
        svc.cacheResults(batch);
        batch.clear();
      }
    }
  }
  std::vector<double> offMs;
  size_t hits = 0;
  for (int round = 0; round < 9; ++round) {
    auto t0 = Clock::now();
    auto r = svc.SearchOSINTOffline(51.4556, 7.0116, 20, {"buildings", "industry"});
    offMs.push_back(ms(Clock::now() - t0));
    if (r) hits = r->size();
  }
  std::printf("offline search 20 km around Essen over 1,000,000 rows: %.1f ms, %zu hits (target < 100 ms)\n",
              median(offMs), hits);
  // Lets go of the catalogue before its folder is deleted.
  db::setInstance(nullptr);
  fs::remove_all(dir);
  return 0;
}
