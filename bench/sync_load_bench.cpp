// LAN sync under load, against the real program (browser mode) on loopback:
//   - wrk, 30 s, 16 connections: GET "/api/sync" of a 1,000-spot catalogue;
//   - at the same time a second client writes spots through the bridge (create, then
//     update each one), and a second wrk posts merges on one connection: every body brings
//     a new spot and a newer version of the one before.
// Afterwards one GET must list every written record exactly once in its newest version,
// and no answer may have been an error. Prints requests per second and p99 of both wrk
// runs, the writes, and the check; exits 1 when the check fails.
//
// QUORVEL_BENCH_BIN chooses the program (default build/quorvel); QUORVEL_BENCH_SECONDS the
// duration (default 30).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launched_program.h"
#include "models/records.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::bench::LaunchedProgram;
using quorvel::bench::launchProgram;
using quorvel::bench::stopProgram;
using quorvel::Spot;
using quorvel::Timestamp;

// Drives a launched program from several sides at once and then compares its final listing with a
// record of what was written. main starts the sync server through the bridge, seeds it, and runs
// the writer thread beside two wrk processes. The writer notes the newest name per id in
// `written`, while the merge script reports how many bodies were acknowledged. Those two sources,
// together with the fixed seed names, define what the last GET must contain. Load must have
// stopped and the writer must be joined before that check.
const std::string kToken(64, 'd');
const std::string kPassword = "last probe";
constexpr int kSeedSpots = 1000;
constexpr int64_t kSeedBase = 10'000'000;   // seeds above the merge range, so the store's own
// Body n uses id kMergeBase + n, so 9,000,000 bodies fit before the first seed id, 10,000,001.
constexpr int64_t kMergeBase = 1'000'000;   // ids (max + 1) never meet a merged one

// exit does not run the destructors of locals, so callers stop the launched program before they
// come here.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

// Binding to port 0 makes the system pick a free port, which getsockname reads back. The socket is
// closed again so the program can bind the number itself; nothing reserves it in between.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}


size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One HTTP client on one kept-alive connection.
class Client {
 public:
  explicit Client(std::vector<std::string> headerLines) {
    c_ = curl_easy_init();
    for (const auto& h : headerLines) headers_ = curl_slist_append(headers_, h.c_str());
    // An empty Expect header stops curl from announcing larger bodies with "Expect: 100-continue",
    // which could add a wait before the body is sent.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 60L);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(c_);
  }
  // Status and body; status 0 when the request failed.
  std::pair<long, std::string> send(const std::string& url, const std::string* body) {
    std::string out;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &out);
    if (body) {
      curl_easy_setopt(c_, CURLOPT_POST, 1L);
      // curl keeps just the pointer, so the body must live until the transfer ends. The size is
      // passed separately and does not depend on a terminating zero.
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      // Switches the reused handle back to GET after an earlier POST.
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    // On a timeout or connection error status stays 0, which callers treat like any other status
    // that is not 200.
    if (curl_easy_perform(c_) == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    return {status, std::move(out)};
  }

 private:
  CURL* c_ = nullptr;
  curl_slist* headers_ = nullptr;
};

Spot spotNamed(int64_t id, std::string codename) {
  Spot s;
  s.ID = id;
  s.Codename = std::move(codename);
  s.Category = "Industrial";
  s.Status = "Unexplored";
  s.DangerLevel = "Medium";
  s.Accessibility = "Open";
  s.Latitude = 51.45;
  s.Longitude = 7.01;
  s.NotesMarkdown = "Feldnotiz mit etwas Text, wie er unterwegs entsteht.";
  s.CreatedAt = Timestamp::nowUTC();
  s.UpdatedAt = s.CreatedAt;
  return s;
}

// The merge poster: one connection, so answers arrive in the order of the requests and
// the count of 200 answers says which bodies were taken. Body n brings spot n (version 1)
// and version 2 of spot n-1, one second newer than its version 1.
std::string postScript(const std::string& password) {
  // fmt fills {base} and {password}, while doubled braces become single ones in the Lua text.
  // Times grow by two seconds per body: body 3 carries spot 3 at t0+6 and version 2 of spot 2 at
  // t0+5, whose version 1 had t0+4. The done function reads the counters of the first thread
  // alone, so this script has to run with one thread.
  return fmt::format(R"LUA(
local base, t0 = {base}, 1893456000
seq, acked, bad = 0, 0, 0
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer {password}"
wrk.headers["Content-Type"] = "application/json"

local function stamp(t) return os.date("!%Y-%m-%dT%H:%M:%SZ", t) end
local function spot(n, version, t)
  return string.format('{{"id":%d,"codename":"merge-%d-v%d","category":"Industrial","status":"Unexplored",' ..
    '"danger_level":"Medium","accessibility":"Open","latitude":51.4,"longitude":7.0,' ..
    '"created_at":"%s","updated_at":"%s"}}', base + n, n, version, stamp(t0), stamp(t))
end

function request()
  seq = seq + 1
  local list = spot(seq, 1, t0 + 2 * seq)
  if seq > 1 then list = list .. "," .. spot(seq - 1, 2, t0 + 2 * (seq - 1) + 1) end
  return wrk.format(nil, "/api/sync", nil, '{{"spots":[' .. list .. '],"tours":null,"tombstones":null}}')
end

function response(status, headers, body)
  if status == 200 then acked = acked + 1 else bad = bad + 1 end
end

local threads = {{}}
function setup(thread) table.insert(threads, thread) end
function done(summary, latency, requests)
  local e = summary.errors
  local t = threads[1]
  io.write(string.format("RESULT requests=%d seconds=%.3f p99_ms=%.3f sockerr=%d status_err=%d acked=%d bad=%d sent=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(99.0) / 1000,
    e.connect + e.read + e.write + e.timeout, e.status, t:get("acked"), t:get("bad"), t:get("seq")))
end
)LUA",
                     fmt::arg("base", kMergeBase), fmt::arg("password", password));
}

// Prints the first five fields of the line that finishWrk parses, in the same order. It has no
// per-answer callback; errors come from wrk's own summary.
std::string getScript(const std::string& password) {
  return fmt::format(R"LUA(
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer {password}"
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d seconds=%.3f p99_ms=%.3f sockerr=%d status_err=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(99.0) / 1000,
    e.connect + e.read + e.write + e.timeout, e.status))
end
)LUA",
                     fmt::arg("password", password));
}

// acked, bad and sent are reported by the merge script alone and stay 0 for the GET run.
struct WrkResult {
  long requests = 0;
  double seconds = 0, p99 = 0;
  long sockErr = 0, statusErr = 0, acked = 0, bad = 0, sent = 0;
  bool parsed = false;
};

// Starts wrk; the result is read when its pipe ends.
FILE* startWrk(const fs::path& script, int threads, int connections, int seconds, int port) {
  std::string cmd = fmt::format("/usr/bin/wrk -t{} -c{} -d{}s --timeout 10s -s '{}' http://127.0.0.1:{}/api/sync",
                                threads, connections, seconds, script.string(), port);
  return ::popen(cmd.c_str(), "r");
}

// Reading to the end of the pipe also waits for wrk to finish, and pclose then reaps it. If no
// result line is found, the captured output goes to stderr and `parsed` stays false.
WrkResult finishWrk(FILE* f) {
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  ::pclose(f);
  WrkResult r;
  auto at = text.find("RESULT ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk said:\n%s\n", text.c_str());
    return r;
  }
  // The GET script yields five fields and the merge script eight, so five are enough. A change to
  // either RESULT line must be matched here.
  r.parsed = std::sscanf(text.c_str() + at,
                         "RESULT requests=%ld seconds=%lf p99_ms=%lf sockerr=%ld status_err=%ld acked=%ld bad=%ld "
                         "sent=%ld",
                         &r.requests, &r.seconds, &r.p99, &r.sockErr, &r.statusErr, &r.acked, &r.bad, &r.sent) >= 5;
  return r;
}

}  // namespace

int main() {
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::printf("sync load: /usr/bin/wrk is missing, skipped\n");
    return 0;
  }
  const char* binEnv = std::getenv("QUORVEL_BENCH_BIN");
  // The default is relative to the working directory, not to this executable.
  const fs::path bin = binEnv && *binEnv ? binEnv : "build/quorvel";
  const char* secEnv = std::getenv("QUORVEL_BENCH_SECONDS");
  // Text that is not a number, zero and negative values fall back to 30.
  const int seconds = secEnv && std::atoi(secEnv) > 0 ? std::atoi(secEnv) : 30;
  // Done before any other thread exists, because global set-up is not thread-safe in every
  // libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const int syncPort = freePort();
  LaunchedProgram prog =
      launchProgram(bin, kToken, "quorvel-syncload", {"QUORVEL_SYNC_PORT=" + std::to_string(syncPort)});
  if (prog.port == 0) {
    stopProgram(prog);
    die("program did not start: " + bin.string());
  }
  const std::string bridgeURL = fmt::format("http://127.0.0.1:{}/bridge/call", prog.port);
  const std::string syncURL = fmt::format("http://127.0.0.1:{}/api/sync", syncPort);
  const std::vector<std::string> bridgeHeaders = {"X-Quorvel-Token: " + kToken, "Content-Type: application/json"};
  const std::vector<std::string> syncHeaders = {"Authorization: Bearer " + kPassword,
                                                "Content-Type: application/json"};
  int exitCode = 0;
  // Unlike die, this records the failure and goes on, so the remaining figures and the final check
  // are still printed.
  auto fail = [&](const std::string& msg) {
    std::printf("sync load: FAILED: %s\n", msg.c_str());
    exitCode = 1;
  };

  {
    Client bridge(bridgeHeaders);
    // The inner braces make a one-element array, giving "args":["last probe"].
    std::string start = json{{"method", "StartSyncServer"}, {"args", {kPassword}}}.dump();
    auto [st, body] = bridge.send(bridgeURL, &start);
    if (st != 200) {
      stopProgram(prog);
      die(fmt::format("StartSyncServer answered {}: {}", st, body));
    }
  }
  {
    // Seeds are stored before the load starts, so the first GET already lists 1,000 spots and ids
    // given out later lie above theirs.
    std::vector<Spot> seeds;
    for (int i = 1; i <= kSeedSpots; ++i) seeds.push_back(spotNamed(kSeedBase + i, fmt::format("seed-{}", i)));
    std::string body = json{{"spots", seeds}, {"tours", nullptr}, {"tombstones", nullptr}}.dump();
    Client sync(syncHeaders);
    auto [st, answer] = sync.send(syncURL, &body);
    if (st != 200) {
      stopProgram(prog);
      die(fmt::format("seeding answered {}: {}", st, answer));
    }
  }

  const fs::path getLua = prog.dir / "get.lua";
  const fs::path postLua = prog.dir / "post.lua";
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // wrk reads it.
  std::ofstream(getLua) << getScript(kPassword);
  std::ofstream(postLua) << postScript(kPassword);

  // The bridge writer: each spot created, then updated; the pair always completes.
  std::atomic<bool> stop{false};
  // The writer thread alone touches this map, the counters and the timings until join, so they
  // need no lock.
  std::map<int64_t, std::string> written;  // id -> newest codename
  long bridgeErrors = 0, bridgeCalls = 0;
  std::vector<double> bridgeMs;
  std::thread writer([&] {
    Client bridge(bridgeHeaders);
    for (int n = 1; !stop.load(); ++n) {
      // Id 0 is a placeholder; the id used for the update comes from the answer.
      Spot s = spotNamed(0, fmt::format("bridge-{}-v1", n));
      std::string create = json{{"method", "CreateSpot"}, {"args", {s}}}.dump();
      auto t0 = std::chrono::steady_clock::now();
      auto [st, body] = bridge.send(bridgeURL, &create);
      bridgeMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      ++bridgeCalls;
      // With exceptions off, unreadable text gives a discarded value instead of throwing. It is
      // not an object, so the id stays null and the call counts as an error.
      json answer = json::parse(body, nullptr, false);
      json id = answer.is_object() ? answer.value("result", json()) : json();
      if (st != 200 || !id.is_number_integer()) {
        ++bridgeErrors;
        continue;
      }
      s.ID = id.get<int64_t>();
      // Noted before the update, so version 1 remains the expected name if the update fails.
      written[s.ID] = s.Codename;
      s.Codename = fmt::format("bridge-{}-v2", n);
      std::string update = json{{"method", "UpdateSpot"}, {"args", {s}}}.dump();
      t0 = std::chrono::steady_clock::now();
      auto [st2, body2] = bridge.send(bridgeURL, &update);
      bridgeMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      ++bridgeCalls;
      // A 200 answer can still carry an error in its body, so the status alone does not decide.
      if (st2 != 200 || body2.find("\"error\"") != std::string::npos) {
        ++bridgeErrors;
        continue;
      }
      written[s.ID] = s.Codename;
    }
  });

  FILE* getWrk = startWrk(getLua, 2, 16, seconds, syncPort);
  // Both runs start before either is waited for, so they overlap. One connection keeps the answers
  // in request order, which the acknowledged count relies on.
  FILE* postWrk = startWrk(postLua, 1, 1, seconds, syncPort);
  // The GET output is drained first; the short text of the merge run can wait in its pipe
  // meanwhile.
  WrkResult gets = getWrk ? finishWrk(getWrk) : WrkResult{};
  WrkResult posts = postWrk ? finishWrk(postWrk) : WrkResult{};
  stop = true;
  // After join the main thread may read what the writer collected. The writer finishes its current
  // pair first.
  writer.join();

  if (!gets.parsed || !posts.parsed) fail("wrk gave no figures");
  std::sort(bridgeMs.begin(), bridgeMs.end());
  // 200 samples give index 198, the second largest.
  const double bridgeP99 = bridgeMs.empty() ? 0 : bridgeMs[std::min(bridgeMs.size() - 1, bridgeMs.size() * 99 / 100)];
  std::printf("GET /api/sync, %d spots, 16 connections, %d s: %.0f requests/s, p99 %.1f ms\n", kSeedSpots, seconds,
              gets.seconds > 0 ? gets.requests / gets.seconds : 0.0, gets.p99);
  std::printf("POST merges alongside: %.0f requests/s, p99 %.1f ms, %ld taken\n",
              posts.seconds > 0 ? posts.requests / posts.seconds : 0.0, posts.p99, posts.acked);
  std::printf("bridge writes alongside: %ld calls, p99 %.1f ms\n", bridgeCalls, bridgeP99);
  if (gets.sockErr || gets.statusErr) fail(fmt::format("GET: {} socket errors, {} error answers", gets.sockErr, gets.statusErr));
  // `bad` also counts non-200 codes below 400, which wrk does not report as status errors.
  if (posts.sockErr || posts.statusErr || posts.bad)
    fail(fmt::format("POST: {} socket errors, {} error answers", posts.sockErr, posts.statusErr + posts.bad));
  if (bridgeErrors) fail(fmt::format("bridge: {} failed calls", bridgeErrors));

  // Exactly once, newest version: seeds unchanged, bridge spots at their last write, merge
  // spot n at version 2 when body n+1 was taken.
  Client sync(syncHeaders);
  auto [st, body] = sync.send(syncURL, nullptr);
  json all = json::parse(body, nullptr, false);
  if (st != 200 || !all.is_object()) {
    fail(fmt::format("final GET answered {}", st));
  } else {
    std::map<int64_t, int> seen;
    std::map<int64_t, std::string> names;
    // A missing "spots" key becomes null here, so nothing is counted as seen and the expected
    // records are reported missing.
    if (all["spots"].is_array())
      for (const auto& s : all["spots"]) {
        // A record without an id falls under 0, which no expectation covers, so it shows up among
        // the extra ones.
        int64_t id = s.value("id", int64_t{0});
        ++seen[id];
        names[id] = s.value("codename", "");
      }
    long problems = 0;
    // Checks one id for presence, a single listing and an allowed name. Problems are counted
    // throughout, but just the first five are printed.
    auto expect = [&](int64_t id, std::initializer_list<std::string> allowed, bool mayBeMissing = false) {
      auto it = seen.find(id);
      if (it == seen.end()) {
        if (!mayBeMissing && problems++ < 5) std::printf("  missing: %lld\n", static_cast<long long>(id));
        return;
      }
      if (it->second != 1 && problems++ < 5)
        std::printf("  %lld listed %d times\n", static_cast<long long>(id), it->second);
      for (const auto& a : allowed)
        if (names[id] == a) return;
      if (problems++ < 5) std::printf("  %lld is \"%s\"\n", static_cast<long long>(id), names[id].c_str());
    };
    for (int i = 1; i <= kSeedSpots; ++i) expect(kSeedBase + i, {fmt::format("seed-{}", i)});
    for (const auto& [id, name] : written) expect(id, {name});
    // wrk may stop with up to two bodies taken but their answers not counted.
    const long acked = posts.acked;
    // With 500 acknowledged bodies, spots 1 to 499 must be at version 2. Spots 500 and 501 may
    // have either version and 501 may be missing; 502 may be missing or at version 1.
    for (long n = 1; n < acked; ++n) expect(kMergeBase + n, {fmt::format("merge-{}-v2", n)});
    for (long n = std::max(1L, acked); n <= acked + 1; ++n)
      expect(kMergeBase + n, {fmt::format("merge-{}-v1", n), fmt::format("merge-{}-v2", n)}, n > acked);
    expect(kMergeBase + acked + 2, {fmt::format("merge-{}-v1", acked + 2)}, true);
    size_t expected = kSeedSpots + written.size() + static_cast<size_t>(acked);
    // The min keeps the unsigned subtraction from wrapping when fewer records than expected are
    // listed.
    size_t extra = seen.size() - std::min(seen.size(), expected);
    // Up to two spots beyond the acknowledged count may come from bodies still under way when wrk
    // stopped, so they are not held against the server.
    size_t inFlight = seen.contains(kMergeBase + acked + 1) + seen.contains(kMergeBase + acked + 2);
    if (extra > inFlight) {
      ++problems;
      std::printf("  %zu records listed that nobody wrote\n", extra);
    }
    // Covers ids that no expectation named. An expected id listed twice is counted here again,
    // which does no harm because the verdict just asks whether the count is zero.
    for (const auto& [id, count] : seen)
      if (count != 1 && problems++ < 5) std::printf("  %lld listed %d times\n", static_cast<long long>(id), count);
    std::printf("exactly-once check over %zu records (%d seeded, %zu bridge, %ld merged): %s\n", seen.size(),
                kSeedSpots, written.size(), acked, problems ? "FAILED" : "ok");
    if (problems) exitCode = 1;
  }

  stopProgram(prog);
  curl_global_cleanup();
  return exitCode;
}
