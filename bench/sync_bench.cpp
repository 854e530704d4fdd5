// LAN sync: one GET "/api/sync" of 100,000 spots over loopback against GetAllSpots alone
// (target: at most 1.3 times). Rounds alternate the two; the figure is the median of the
// per-round ratios of wall time.
//
// Run: build-*/bench/sync_bench
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "db/spots_repo.h"
#include "server/sync_server.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::bench::Clock;

// Runs the sync server and the direct query in one process on one temporary database, so both read
// the same spots. main fills the database, starts the service, and then times fetch and
// GetAllSpots in each round. Failed checks on the way end the run through die, and the exit code
// says whether the median ratio met kTarget.
constexpr int kSpots = 100'000;
constexpr int kRounds = 7;
constexpr double kTarget = 1.3;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

// curl treats any return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full size is reported although the data is dropped.
size_t sink(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

size_t fetch(CURL* c) {
  size_t total = 0;
  // The counter is a local variable, so its address has to be set again for each transfer on the
  // reused handle.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
  if (curl_easy_perform(c) != CURLE_OK) die("GET failed");
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) die(fmt::format("GET answered {}", status));
  return total;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / fmt::format("quorvel-sync-bench-{}", std::random_device{}());
  db::setDataDir(dir);
  if (auto r = db::InitDB(); !r) die("InitDB: " + r.error().message);
  {
    // One transaction spans the 100,000 inserts, which avoids a commit per row. The block ends it
    // before the server starts.
    auto tx = db::instance()->begin();
    if (!tx) die("begin failed");
    Spot s;
    s.Category = "Industrial";
    s.Status = "Unexplored";
    s.DangerLevel = "Medium";
    s.Accessibility = "Open";
    s.NotesMarkdown = "Notizen zu einem Ort mit etwas Text, wie er in Feldnotizen vorkommt.";
    s.UpdatedAt = Timestamp::nowUTC();
    for (int i = 1; i <= kSpots; ++i) {
      s.ID = i;
      s.Codename = fmt::format("Ort {:06}", i);
      s.Latitude = 51.0 + i * 1e-5;
      s.Longitude = 7.0 - i * 1e-5;
      if (!spots::SyncUpsertSpot(s)) die("insert failed");
    }
    if (!tx->commit()) die("commit failed");
  }

  int port = 0;
  {
    // A port from the system: bind 0 through the service's own option, then read it back.
    server::SyncServerOptions o;
    o.dataDir = dir;
    o.host = "127.0.0.1";
    o.port = [] {
      const char* p = std::getenv("QUORVEL_BENCH_SYNC_PORT");
      return p ? std::atoi(p) : 39876;
    };
    // Static, so the service lives until the process ends.
    static server::SyncServerService svc(o);
    if (auto url = svc.Start("bench"); !url) die(url.error().message);
    port = svc.boundPort();
  }

  CURL* c = curl_easy_init();
  std::string url = fmt::format("http://127.0.0.1:{}/api/sync", port);
  // The token must equal the password given to Start, since fetch ends the run on any status but
  // 200.
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);

  size_t bytes = fetch(c);  // warm-up
  std::vector<double> ratios, getMs, baseMs;
  for (int round = 0; round < kRounds; ++round) {
    double base = 0, get = 0;
    for (int k = 0; k < 2; ++k) {
      // The order flips each round: round 0 queries first and then fetches, round 1 fetches first.
      // A lasting advantage for whichever goes second is thus spread over both.
      if ((round + k) % 2 == 0) {
        auto t0 = Clock::now();
        auto all = spots::GetAllSpots();
        if (!all || all->size() != kSpots) die("GetAllSpots failed");
        base = quorvel::bench::ms(Clock::now() - t0);
      } else {
        auto t0 = Clock::now();
        fetch(c);
        get = quorvel::bench::ms(Clock::now() - t0);
      }
    }
    // Pairing the times within a round cancels slow drift of the machine: 120 ms against 100 ms
    // gives 1.2. The median of these ratios need not equal the quotient of the two printed
    // medians.
    ratios.push_back(get / base);
    getMs.push_back(get);
    baseMs.push_back(base);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);

  double ratio = quorvel::bench::median(ratios);
  std::printf("GET /api/sync of %d spots: %.1f ms (%zu bytes); GetAllSpots: %.1f ms; ratio %.2f (target <= %.1f) %s\n",
              kSpots, quorvel::bench::median(getMs), bytes, quorvel::bench::median(baseMs), ratio, kTarget,
              ratio <= kTarget ? "ok" : "OVER");
  db::setInstance(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  // _Exit skips static destructors, including that of the service, and need not flush stdio, hence
  // the fflush before it.
  std::_Exit(ratio <= kTarget ? 0 : 1);
}
