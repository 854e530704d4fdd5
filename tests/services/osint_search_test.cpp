#include "services/osint_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "db/database.h"
#include "support/local_http_server.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Shaped like a real Overpass answer: a node, a way and a relation with centres, an
// element without tags.
const char* kAnswer = R"({
  "version": 0.6,
  "generator": "Overpass API 0.7.62.1 084b4234",
  "osm3s": {"timestamp_osm_base": "2026-03-01T18:04:52Z", "copyright": "The data included in this document is from www.openstreetmap.org."},
  "elements": [
    {"type": "node", "id": 101, "lat": 51.4600, "lon": 7.0100,
     "tags": {"historic": "ruins", "name": "Burgruine", "wikidata": "Q99"}},
    {"type": "way", "id": 202, "center": {"lat": 51.4700, "lon": 7.0200},
     "nodes": [1, 2, 3], "tags": {"railway": "disused", "disused": "yes"}},
    {"type": "relation", "id": 303, "center": {"lat": 51.5000, "lon": 7.1000},
     "tags": {"landuse": "industrial", "abandoned": "industrial"}},
    {"type": "node", "id": 404, "lat": 51.4555, "lon": 7.0115},
    {"type": "node", "id": 505, "lat": 0, "lon": 0, "tags": {"abandoned": "yes"}}
  ]
})";

constexpr double kLat = 51.4556, kLon = 7.0116;  // Essen

// Mirror i answers at /m<i>/api/interpreter with answers[i] and notes its index in hits, so a test
// can tell which mirrors were asked and in what order.
class OsintSearchTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    for (int i = 0; i < 4; ++i) {
      std::string path = fmt::format("/m{}/api/interpreter", i);
      srv.server().Post(path, [this, i](const httplib::Request& req, httplib::Response& res) {
        {
          // The lock covers only the recording and is released before the delay below, so a slow
          // answer does not hold up the recording of another request.
          std::lock_guard lock(mu);
          hits.push_back(i);
          queries.push_back(req.get_param_value("data"));
          agents.push_back(req.get_header_value("User-Agent"));
          contentTypes.push_back(req.get_header_value("Content-Type"));
        }
        const auto& a = answers[i];
        if (a.delay > 0ms) std::this_thread::sleep_for(a.delay);
        res.status = a.status;
        res.set_content(a.body, a.contentType);
      });
    }
    srv.start();
    std::string urls;
    // Builds the comma-separated list the service reads, mirror 0 first. The comma goes in front
    // of each address but the first, so there is no empty entry.
    for (int i = 0; i < 4; ++i) urls += fmt::format("{}{}/m{}/api/interpreter", i ? "," : "", srv.url(), i);
    setenv("QUORVEL_OVERPASS_URLS", urls.c_str(), 1);
    setenv("QUORVEL_OSM_WEB_URL", "https://osm.example", 1);
    setenv("QUORVEL_USER_AGENT", "QuorvelTest/9", 1);
    // Each mirror starts out good and immediate, so a test overrides only the ones it needs.
    // Several tests rely on this: if the search went on past a bad mirror 0, it would succeed.
    for (auto& a : answers) a = {200, kAnswer, "application/json", 0ms};
  }
  void TearDown() override {
    // The environment belongs to the whole process, so anything left set here would reach later
    // tests in the same binary.
    unsetenv("QUORVEL_OVERPASS_URLS");
    unsetenv("QUORVEL_OSM_WEB_URL");
    unsetenv("QUORVEL_USER_AGENT");
    CatalogueTest::TearDown();
  }

  struct Answer {
    int status;
    std::string body;
    std::string contentType;
    std::chrono::milliseconds delay;
  };
  // Built before SetUp sets the variables, and its requests still reach the local mirrors: the
  // address list is read during a search and not in the constructor. The 1500 ms is the time-out
  // that a delayed answer has to exceed.
  OSINTSearchService svc{http::makeServiceClient(1500ms)};
  testing::LocalHttpServer srv;
  std::mutex mu;
  Answer answers[4];
  std::vector<int> hits;
  std::vector<std::string> queries, agents, contentTypes;
};

TEST(OsintQuery, TextForCategoriesAndRadius) {
  // Categories are passed as indexes, and 4 is the railway block with its five statements. The
  // radius goes in as kilometres and comes out as whole metres, 2.5 becoming 2500, and coordinates
  // have six decimals.
  EXPECT_EQ(osint::buildOverpassQuery({4}, 51.5, 7.25, 2.5),
            "[out:json][timeout:60];\n(\n"
            "nwr[\"railway\"=\"abandoned\"](around:2500,51.500000,7.250000);\n"
            "nwr[\"railway\"=\"disused\"](around:2500,51.500000,7.250000);\n"
            "nwr[\"railway\"=\"razed\"](around:2500,51.500000,7.250000);\n"
            "nwr[\"abandoned:railway\"](around:2500,51.500000,7.250000);\n"
            "nwr[\"disused:railway\"](around:2500,51.500000,7.250000);\n"
            ");\nout center tags;");
  // 0.0015 km is 1.5 m and must give 1: the fraction is dropped, not rounded up.
  EXPECT_NE(osint::buildOverpassQuery({0}, 1, 2, 0.0015).find("(around:1,1.000000,2.000000)"), std::string::npos);
}

// A radius of 0, a negative one or NaN falls back to 10 km, and one that is too large is cut to 50
// km, so 120 becomes 50000 m. An unknown category is ignored as long as a valid one remains, a
// repeated one counts once, and an empty list selects all 34 statements.
TEST_F(OsintSearchTest, RadiusAndCategorySelectionShapeTheQuery) {
  struct Case {
    double radius;
    std::vector<std::string> cats;
    const char* around;
    size_t statements;
    // A null pointer skips the check of the first statement.
    const char* first;
  };
  const Case cases[] = {
      {0, {"industry"}, "(around:10000,", 6, R"(nwr["abandoned"="industrial"])"},
      {120, {"industry", "nope"}, "(around:50000,", 6, R"(nwr["abandoned"="industrial"])"},
      {2.5, {"railway", "buildings", "railway"}, "(around:2500,", 9, R"(nwr["building"="ruins"])"},
      {std::nan(""), {}, "(around:10000,", 34, R"(nwr["building"="ruins"])"},
      {-3, {}, "(around:10000,", 34, nullptr},
  };
  for (const auto& c : cases) {
    // Earlier requests must go, or queries[0] below would belong to a previous case.
    queries.clear();
    ASSERT_TRUE(svc.SearchOSINT(kLat, kLon, c.radius, c.cats));
    ASSERT_EQ(queries.size(), 1u);  // the first mirror answered: one request
    const auto& q = queries[0];
    SCOPED_TRACE(q);
    EXPECT_NE(q.find(c.around), std::string::npos);
    // Three semicolons are not nwr statements: those after the settings line, after the closing
    // bracket and after "out center tags". With railway (5) and buildings (4) there are 9
    // statements and so 12 semicolons.
    EXPECT_EQ(static_cast<size_t>(std::count(q.begin(), q.end(), ';')), c.statements + 3);
    if (c.first) {
      EXPECT_TRUE(q.starts_with(std::string("[out:json][timeout:60];\n(\n") + c.first));
    }
  }
  // Buildings before railway whatever the order asked for.
  queries.clear();
  ASSERT_TRUE(svc.SearchOSINT(kLat, kLon, 5, {"railway", "buildings"}));
  EXPECT_LT(queries[0].find("abandoned\"=\"yes"), queries[0].find("railway\"=\"abandoned"));
  EXPECT_EQ(agents[0], "QuorvelTest/9");
  // The handler reads the query from the form field "data", which works only if the body is sent
  // with this type.
  EXPECT_EQ(contentTypes[0], "application/x-www-form-urlencoded");

  // A list in which nothing is valid is refused, unlike an empty list, which means all categories.
  // Names are matched exactly, so the capital in "Buildings" makes it unknown.
  for (auto cats : {std::vector<std::string>{"nope"}, std::vector<std::string>{"Buildings", ""}}) {
    auto r = svc.SearchOSINT(kLat, kLon, 5, cats);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "keine gültige Kategorie ausgewählt");
  }
  // Latitude must lie within 90 degrees and longitude within 180 either way, and both must be
  // finite. The first element spells out std::pair so that the braced list has a type to deduce.
  for (auto [lat, lon] : {std::pair{std::nan(""), 7.0}, {91.0, 7.0}, {51.0, -181.0}, {51.0, INFINITY}}) {
    auto r = svc.SearchOSINT(lat, lon, 5, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("ungültiger Suchpunkt")) << r.error().message;
  }
}

TEST_F(OsintSearchTest, ConvertsScoresAndSortsElements) {
  // Only buildings are asked for, but the mirror sends the same answer whatever the query says.
  // The railway and the industrial area stay in the result, so a live search does not filter by
  // category again.
  auto r = svc.SearchOSINT(kLat, kLon, 20, {"buildings"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 4u);  // the node at 0,0 is dropped
  const auto& top = (*r)[0];
  // railway=disused gives 8 and disused=yes 6. The ruin below has 8, plus 1 for its name and 2 for
  // wikidata.
  EXPECT_EQ(top.OSMType, "way");  // 14 points
  EXPECT_EQ(top.OSMID, 202);
  EXPECT_DOUBLE_EQ(top.Latitude, 51.47);  // the centre
  EXPECT_EQ(top.Category, "railway");
  EXPECT_EQ(top.Name, "Bahnanlage (disused)");
  EXPECT_EQ(top.OSMLink, "https://osm.example/way/202");
  EXPECT_EQ((*r)[1].Name, "Burgruine");  // 11 points
  EXPECT_EQ((*r)[1].Reason, "als Ruine erfasst");
  // Two results with 2 and 0 points; the untagged node is the nearest of all.
  EXPECT_EQ((*r)[2].OSMID, 303);
  // Score outranks distance: this node lies closest to the search point and still comes last with
  // 0 points.
  EXPECT_EQ((*r)[3].OSMID, 404);
  EXPECT_EQ((*r)[3].Name, "Unbenanntes Objekt");
  EXPECT_TRUE((*r)[3].Tags.empty());
  EXPECT_NEAR((*r)[3].DistanceKm, haversineKm(kLat, kLon, 51.4555, 7.0115), 1e-12);
  EXPECT_FALSE(top.FromCache);
  // The time and the cache flag are filled only for results read back from the cache.
  EXPECT_EQ(top.FoundAt, "");

  auto j = nlohmann::json(top);
  // Keys come out sorted, although the mirror's answer has "railway" before "disused".
  EXPECT_EQ(j["tags"].dump(), R"({"disused":"yes","railway":"disused"})");
  EXPECT_EQ(j["osm_link"], "https://osm.example/way/202");
}

TEST(OsintSort, ScoreThenDistance) {
  std::vector<OSINTResult> v(3);
  v[0].Score = 18, v[0].DistanceKm = 9;
  v[1].Score = 18, v[1].DistanceKm = 1;
  v[2].Score = 20, v[2].DistanceKm = 30;
  osint::sortResults(v);
  EXPECT_EQ(v[0].Score, 20);
  EXPECT_EQ(v[1].DistanceKm, 1);
  EXPECT_EQ(v[2].DistanceKm, 9);
  // Equal score and distance keep the order they came in, so a search lists alike each time.
  std::vector<OSINTResult> ties(5);
  // Ids 1 and 3 get one point, 0, 2 and 4 none, all at the same distance. The expected 1, 3, 0, 2,
  // 4 holds only with a stable sort; std::sort gives no such promise.
  for (int i = 0; i < 5; ++i) ties[i].OSMID = i, ties[i].Score = i % 2, ties[i].DistanceKm = 2;
  osint::sortResults(ties);
  std::vector<int64_t> order;
  for (const auto& t : ties) order.push_back(t.OSMID);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 3, 0, 2, 4}));
  EXPECT_NEAR(haversineKm(51.4556, 7.0116, 52.52, 13.405), 450, 15);  // Essen to Berlin
  EXPECT_EQ(haversineKm(10, 10, 10, 10), 0);
}

// Each of the first three mirrors fails in its own way, and each failure leaves its own log line
// and moves the search on to the next mirror.
TEST_F(OsintSearchTest, MirrorsAreTriedInOrderUntilOneAnswersJson) {
  answers[0] = {429, "rate limited", "text/plain", 0ms};
  answers[1] = {200, kAnswer, "application/json", 2500ms};  // beyond the client's time-out
  // Status 200 alone does not count as an answer. The body is looked at too, and one that is not
  // JSON sends the search to the next mirror.
  answers[2] = {200, "<?xml version=\"1.0\"?><html><body>runtime error: open64</body></html>", "text/html", 0ms};
  // White space in front of the JSON must not be taken for a non-JSON body.
  answers[3] = {200, std::string(" \r\n\t") + kAnswer, "application/json", 0ms};
  testing::LogCapture logs;
  auto r = svc.SearchOSINT(kLat, kLon, 20, {"buildings"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 4u);
  EXPECT_EQ(hits, (std::vector<int>{0, 1, 2, 3}));
  for (const auto& a : agents) EXPECT_EQ(a, "QuorvelTest/9");
  EXPECT_TRUE(logs.contains("[OSINT] mirror rate-limited"));
  EXPECT_TRUE(logs.contains("[OSINT] mirror unreachable"));
  EXPECT_TRUE(logs.contains("[OSINT] mirror returned non-JSON"));
  EXPECT_TRUE(logs.contains("<?xml"));
  EXPECT_TRUE(logs.contains("[OSINT] search completed"));
}

// The message is a fixed opening followed by the cause of the last mirror tried. A 200 with an
// empty or blank body counts as an overloaded mirror and not as an unreadable answer, so the
// search still goes through all four.
TEST_F(OsintSearchTest, EveryFailingMirrorGivesTheLastOnesCause) {
  struct Case {
    Answer last;
    const char* message;
  };
  const Case cases[] = {
      {{504, "Gateway Timeout", "text/plain", 0ms}, "kein Kartendienst erreichbar: Kartendienst antwortete mit HTTP 504"},
      {{429, "", "text/plain", 0ms}, "kein Kartendienst erreichbar: Kartendienst ist ausgelastet (HTTP 429)"},
      {{200, "   ", "text/plain", 0ms}, "kein Kartendienst erreichbar: Kartendienst ist überlastet"},
      {{200, "", "text/plain", 0ms}, "kein Kartendienst erreichbar: Kartendienst ist überlastet"},
  };
  for (const auto& c : cases) {
    for (auto& a : answers) a = c.last;
    hits.clear();
    auto r = svc.SearchOSINT(kLat, kLon, 20, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(hits.size(), 4u);  // no retries
  }
  // Nothing listening at all.
  setenv("QUORVEL_OVERPASS_URLS", "http://127.0.0.1:9/api/interpreter", 1);
  auto r = svc.SearchOSINT(kLat, kLon, 20, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("kein Kartendienst erreichbar: ")) << r.error().message;
  EXPECT_EQ(svc.GetOfflineStats()["count"], 0);  // nothing cached on failure
}

// Only mirror 0 is changed in this test, while the other three keep their good answer. A failing
// search therefore also shows that a mirror which answered in JSON is final, even when its answer
// is an abort remark or cannot be read.
TEST_F(OsintSearchTest, RemarksAndUnreadableAnswers) {
  // With no elements, a remark means the query was aborted. Its text goes into the message without
  // the spaces and the line break at its ends.
  const std::string remark =
      R"({"version":0.6,"generator":"Overpass API","osm3s":{},"elements":[],
          "remark":"  runtime error: Query timed out in \"query\" at line 3 after 61 seconds. \n"})";
  answers[0] = {200, remark, "application/json", 0ms};
  auto r = svc.SearchOSINT(kLat, kLon, 20, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Die Suche wurde vom Kartendienst abgebrochen (runtime error: Query timed out in \"query\" at line 3 "
            "after 61 seconds.). Kleinerer Radius oder weniger Kategorien helfen meist");

  // A remark beside elements is ignored.
  std::string withElements = kAnswer;
  // The last brace closes the root object, so the remark becomes one more root key after
  // "elements".
  withElements.insert(withElements.rfind('}'), R"(, "remark": "runtime error: out of memory")");
  answers[0].body = withElements;
  r = svc.SearchOSINT(kLat, kLon, 20, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 4u);

  // Each fault named, whatever part of the text it is in.
  const std::pair<std::string, std::string> unreadable[] = {
      {"{ garbage", "kein gültiges JSON"},
      {R"({"elements": [{"type": "node", "id": 1, "lat": 51.4, "lon": 7.0}])", "kein gültiges JSON"},
      {R"({"elements": [{"type": "node", "id": "101", "lat": 51.4, "lon": 7.0}]})",
       "\"id\" of an element is not a whole number"},
      {R"({"elements": [{"type": "node", "id": 1.5, "lat": 51.4, "lon": 7.0}]})",
       "\"id\" of an element is not a whole number"},
      {R"({"elements": [{"id": 18446744073709551615, "lat": 1, "lon": 1}]})",
       "\"id\" of an element is not a whole number"},
      {R"({"elements": [{"type": ["node"], "id": 1, "lat": 51.4, "lon": 7.0}]})",
       "\"type\" of an element is not a text"},
      {R"({"elements": [{"type": "node", "id": 1, "lat": true, "lon": 7.0}]})", "\"lat\" of an element is not a number"},
      {R"({"elements": [{"type": "node", "id": 1, "lat": 51.4, "lon": 7.0, "tags": ["a", "b"]}]})",
       "\"tags\" of an element is not an object"},
      {R"({"elements": [{"type": "way", "id": 1, "center": {"lat": "51.4", "lon": null}}]})",
       "\"lat\" of a centre is not a number"},
      {R"({"elements": [{"type": "way", "id": 1, "center": [51.4, 7.0]}]})", "\"center\" of an element is not an object"},
      {R"({"elements": [{"type": "node", "id": 1, "lat": 51.4, "lon": 7.0, "tags": {"name": 5}}]})",
       "tag \"name\" is not a text"},
      {R"({"elements": [{"type": "node", "id": 1, "lat": 51.4, "lon": 7.0, "tags": {"name": {"de": "x"}}}]})",
       "tag \"name\" is not a text"},
      {R"({"elements": [7]})", "an element is not an object"},
      {R"({"elements": {"type": "node"}})", "\"elements\" is not a list"},
      {R"({"elements": [], "remark": 7})", "\"remark\" is not a text"},
      {"{\"elements\":" + std::string(200000, '[') + std::string(200000, ']') + "}", "zu tief verschachtelt"},
      {"{\"osm3s\":" + std::string(300, '{') + "\"a\":1" + std::string(299, '}'), "zu tief verschachtelt"},
  };
  // The faults cover syntax, wrong types and depth. The id 18446744073709551615 is 2^64 - 1 and
  // does not fit a signed 64-bit number, so it is refused and not wrapped. Depth is checked even
  // below osm3s, whose content is otherwise passed over.
  for (const auto& [body, fault] : unreadable) {
    // Cut to 120 characters because one of the bodies holds 400,000 brackets.
    SCOPED_TRACE(body.substr(0, 120));
    answers[0].body = body;
    r = svc.SearchOSINT(kLat, kLon, 20, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Antwort des Kartendienstes war unlesbar: " + fault);
  }

  // Keys in any order; parts the finder does not use, at any depth and of any shape, are
  // passed over even where they hold keys of the same names; an element dropped at 0,0 is
  // not looked at further.
  answers[0].body = R"({"osm3s": {"elements": [{"type": "node", "id": 9, "lat": 51.45, "lon": 7.01}]},
    "elements": [
      {"tags": {"historic": "ruins", "name": "Hinten"},
       "members": [{"type": "node", "ref": 1, "role": "", "tags": {"x": 1}}],
       "bounds": {"minlat": 51.0, "lat": 3, "center": 4},
       "center": {"lon": 7.02, "ignored": [1, {"a": null}], "lat": 51.47}, "id": 77, "type": "relation"},
      {"type": "node", "id": 78, "lat": 0, "lon": 0, "tags": {"name": 5}},
      null],
    "remark": null})";
  r = svc.SearchOSINT(kLat, kLon, 20, {});
  ASSERT_TRUE(r) << r.error().message;
  // The null in the list and the null remark are passed over, while a 7 in either place was a
  // fault above. Node 78 is dropped for its position before its bad name tag could count.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].OSMType, "relation");
  EXPECT_EQ((*r)[0].OSMID, 77);
  EXPECT_DOUBLE_EQ((*r)[0].Latitude, 51.47);
  EXPECT_DOUBLE_EQ((*r)[0].Longitude, 7.02);
  EXPECT_EQ((*r)[0].Name, "Hinten");
  // "historic" and "name" only: the tag "x" inside "members" must not leak into the element.
  EXPECT_EQ((*r)[0].Tags.size(), 2u);

  // Off-globe and null positions are skipped; an answer without elements is empty.
  answers[0].body =
      R"({"elements": [{"type": "node", "id": 1, "lat": 95, "lon": 7.0}, {"type": "node", "id": 2, "lat": null}]})";
  r = svc.SearchOSINT(kLat, kLon, 20, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  // Four places from the answer with the ignored remark, plus relation 77. The last answer was
  // valid but empty and added none.
  EXPECT_EQ(svc.GetOfflineStats()["count"], 5);  // only the two good answers were cached
}

TEST_F(OsintSearchTest, AnswerBeyondTheBoundIsCutAndUnreadable) {
  std::string big = R"({"elements": [)";
  std::string el = R"({"type": "node", "id": 1, "lat": 51.4, "lon": 7.0, "tags": {"abandoned": "yes"}},)";
  while (big.size() <= osint::kMaxAnswerBytes) big += el;
  // Turns the comma after the last element into the closing bracket. The whole text is valid JSON,
  // so only being cut at kMaxAnswerBytes can make it unreadable.
  big.back() = ']';
  big += "}";
  for (auto& a : answers) a.body = big;
  // The fixture's 1500 ms could run out during such a large transfer, and the test would then see
  // a time-out instead of the cut.
  OSINTSearchService patient(http::makeServiceClient(60s));
  auto r = patient.SearchOSINT(kLat, kLon, 20, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Antwort des Kartendienstes war unlesbar: ")) << r.error().message;
  // All four mirrors hold the large body, so one hit shows that the search stopped after the
  // first.
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(patient.GetOfflineStats()["count"], 0);
}

// SearchOSINT blocks this thread while another one takes the context away after 200 ms. The mirror
// would answer at 1200 ms and the client would wait 10 s, so returning within 1100 ms is possible
// only if the running request is broken off.
TEST_F(OsintSearchTest, ClosingTheContextEndsARunningRequest) {
  answers[0] = {200, kAnswer, "application/json", 1200ms};
  OSINTSearchService slow(http::makeServiceClient(10s));
  auto first = std::make_shared<testing::EventRecorder>();
  slow.SetContext(first);
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    slow.SetContext(nullptr);
  });
  auto r = slow.SearchOSINT(kLat, kLon, 20, {});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
  EXPECT_EQ(hits.size(), 1u);  // the cancelled search does not go on to the next mirror
}

// ---- Offline cache ----

OSINTResult place(int64_t id, double lat, double lon, std::string category, int score = 1) {
  // Each place is a node, so its cache key is "node:" and the id, and two calls with the same id
  // describe the same row. The name tag is copied from Name here and does not follow later changes
  // to it.
  OSINTResult r;
  r.OSMType = "node";
  r.OSMID = id;
  r.Name = fmt::format("Ort {}", id);
  r.Category = std::move(category);
  r.Latitude = lat;
  r.Longitude = lon;
  r.Score = score;
  r.Reason = "als verlassen markiert";
  r.Tags = {{"abandoned", "yes"}, {"name", r.Name}};
  return r;
}

// The latitude that lies km north of kLat on the same meridian.
double north(double km) { return kLat + km / 12742 * 2 * 180 / std::numbers::pi; }

// The same two categories give four results live but three offline, because the offline search
// compares the stored category. The untagged node stays, since without tags it was filed under
// "buildings".
TEST_F(OsintSearchTest, LiveResultsComeBackOfflineFilteredByStoredCategory) {
  auto live = svc.SearchOSINT(kLat, kLon, 20, {"buildings", "railway"});
  ASSERT_TRUE(live);
  auto stats = svc.GetOfflineStats();
  EXPECT_EQ(stats["count"], 4);
  EXPECT_EQ(stats["newest"].get<std::string>().size(), 19u);  // 2026-03-01 18:05:09

  // Emptied so that the check below proves the offline search sent no request.
  hits.clear();
  auto off = svc.SearchOSINTOffline(kLat, kLon, 20, {"buildings", "railway"});
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_TRUE(hits.empty());
  ASSERT_EQ(off->size(), 3u);  // the "industry" relation is filtered strictly
  EXPECT_EQ((*off)[0].OSMID, 202);
  EXPECT_TRUE((*off)[0].FromCache);
  EXPECT_TRUE((*off)[0].FoundAt.ends_with("Z")) << (*off)[0].FoundAt;
  EXPECT_EQ((*off)[0].Tags, (*live)[0].Tags);
  EXPECT_EQ((*off)[0].OSMLink, "https://osm.example/way/202");
  // The search point is the same, so the distance offline must equal the live one.
  EXPECT_DOUBLE_EQ((*off)[0].DistanceKm, (*live)[0].DistanceKm);

  auto all = svc.SearchOSINTOffline(kLat, kLon, 20, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(OsintSearchTest, OfflineRadiusIsExactAndUncapped) {
  // north() divides by the earth's radius of 6371 km (12742 / 2) and turns the angle into degrees,
  // so 100 km is about 0.899 degrees. Places 1 and 2 lie 10 m on either side of the 10 km circle.
  svc.cacheResults({place(1, north(9.99), kLon, "buildings"), place(2, north(10.01), kLon, "buildings"),
                    place(3, north(100), kLon, "buildings"), place(4, kLat, kLon + 0.5, "mining", 5)});
  auto ids = [&](double radius, std::vector<std::string> cats = {}) {
    auto r = svc.SearchOSINTOffline(kLat, kLon, radius, cats);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<int64_t> out;
    for (const auto& x : *r) out.push_back(x.OSMID);
    return out;
  };
  EXPECT_EQ(ids(10), (std::vector<int64_t>{1}));  // 10.01 km is inside the box, outside the circle
  EXPECT_EQ(ids(0), (std::vector<int64_t>{1}));   // 0 means 10 km
  // The live cap of 50 km does not apply here, so the place 100 km away is found. Place 4 is about
  // 35 km off but has 5 points and leads; the others have one point each and follow by distance.
  EXPECT_EQ(ids(120), (std::vector<int64_t>{4, 1, 2, 3}));
  EXPECT_EQ(ids(120, {"mining"}), (std::vector<int64_t>{4}));
  EXPECT_TRUE(ids(120, {"railway"}).empty());
  EXPECT_FALSE(svc.SearchOSINTOffline(std::nan(""), kLon, 10, {}));
  // An infinite radius is accepted and reaches every cached place.
  EXPECT_EQ(ids(INFINITY).size(), 4u);
}

// The radius is the very number haversineKm gives for this pair. The place is kept only if the
// comparison includes equality and the coordinate box used beforehand does not round it away.
TEST_F(OsintSearchTest, PlaceExactlyOnTheRadiusStays) {
  double lat = north(0);
  svc.cacheResults({place(1, lat, kLon, "buildings")});
  double d = haversineKm(kLat, kLon + 0.1, lat, kLon);
  auto r = svc.SearchOSINTOffline(kLat, kLon + 0.1, d, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(OsintSearchTest, CachingAgainKeepsOneRowWithTheNewerTimeWhetherThePlaceMovedOrNot) {
  auto db = *db::require();
  svc.cacheResults({place(7, kLat, kLon, "buildings", 3)});
  struct Step {
    double lat;
    const char* name;
    int score;
  };
  // Moved by about a kilometre, then seen again where it now is.
  for (Step step : {Step{kLat + 0.01, "Neuer Name", 9}, Step{kLat + 0.01, "Noch ein Name", 4}}) {
    SCOPED_TRACE(step.name);
    // Backdates the row so that a refreshed time is visible without waiting, as found_at counts
    // whole seconds.
    ASSERT_TRUE(db->run("UPDATE osint_cache SET found_at = '2020-01-02 03:04:05'"));
    auto changed = place(7, step.lat, kLon, "military", step.score);
    changed.Name = step.name;
    svc.cacheResults({changed});
    // With one row, MAX simply returns that row's value, while COUNT shows that no second row was
    // added. The score falls from 9 to 4 in the second step, so it has to be overwritten and not
    // kept at its highest.
    auto rows = db->query("SELECT COUNT(*), MAX(name), MAX(score), MAX(found_at), MAX(latitude) FROM osint_cache");
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].int64(0), 1);
    EXPECT_EQ((*rows)[0].text(1), step.name);
    EXPECT_EQ((*rows)[0].int64(2), step.score);
    // Text comparison is enough, because year-first times with fixed width sort in order of time.
    EXPECT_GT(*(*rows)[0].text(3), "2020-01-02 03:04:05");
    EXPECT_DOUBLE_EQ((*rows)[0].real(4), step.lat);
    // The coordinate index leads the offline search to the new position, not the old one.
    auto nearNew = svc.SearchOSINTOffline(step.lat, kLon, 0.1, {});
    // 0.01 degrees of latitude is about 1.1 km, so the two circles of 0.1 km around the old and
    // new positions do not overlap.
    ASSERT_TRUE(nearNew) << nearNew.error().message;
    ASSERT_EQ(nearNew->size(), 1u);
    EXPECT_EQ((*nearNew)[0].Name, step.name);
    auto nearOld = svc.SearchOSINTOffline(kLat, kLon, 0.1, {});
    ASSERT_TRUE(nearOld);
    EXPECT_TRUE(nearOld->empty());
  }

  ASSERT_TRUE(svc.ClearOfflineCache());
  auto stats = svc.GetOfflineStats();
  EXPECT_EQ(stats["count"], 0);
  EXPECT_EQ(stats["newest"], "");
}

TEST_F(OsintSearchTest, CachedTagsAreTheJsonWritersAndTagsThatAreNotUtf8StayOut) {
  auto odd = place(1, kLat, kLon, "buildings");
  // Quotes, a backslash, control characters, a four-byte character, an empty value and a tab in a
  // key: each must be escaped just as the JSON library does it and come back unchanged.
  odd.Tags = {{"name", "Zeche \"Alt\" \\ \xc3\xbc \x01\n\x7f"}, {"note", "\xf0\x9f\x98\x80"}, {"a:b", ""}, {"z\t", "1"}};
  auto brokenValue = place(2, kLat, kLon, "buildings");
  // The byte 0xff cannot occur in UTF-8. The key further down encodes half of a surrogate pair,
  // which UTF-8 forbids as well.
  brokenValue.Tags = {{"name", "kaputt \xff"}};
  auto brokenKey = place(3, kLat, kLon, "buildings");
  brokenKey.Tags = {{"\xed\xa0\x80", "x"}};
  // Places that cannot be stored stand before and between the good ones, so skipping one must not
  // end the batch.
  svc.cacheResults({brokenValue, odd, brokenKey, place(4, kLat, kLon, "buildings")});
  auto rows = (*db::require())->query("SELECT osm_key, tags FROM osint_cache ORDER BY osm_id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(0), "node:1");
  EXPECT_EQ((*rows)[0].text(1), nlohmann::json(odd.Tags).dump());
  EXPECT_EQ((*rows)[1].text(1), R"({"abandoned":"yes","name":"Ort 4"})");
  auto back = svc.SearchOSINTOffline(kLat, kLon, 1, {});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Tags, odd.Tags);
}

TEST_F(OsintSearchTest, OldRowsStillRead) {
  auto db = *db::require();
  // Three rows with damaged tags: text that is not JSON, a value that is a number, and NULL. Each
  // must read as a place without tags and must not fail the search. A NULL name, category or
  // reason is accepted too.
  ASSERT_TRUE(db->run(
      "INSERT INTO osint_cache (osm_key, osm_type, osm_id, name, category, latitude, longitude, tags, reason) "
      "VALUES ('node:1', 'node', 1, NULL, 'buildings', ?, ?, 'not json', NULL), "
      "('node:2', 'node', 2, 'Zwei', 'buildings', ?, ?, '{\"a\": 1}', 'x'), "
      "('node:3', 'node', 3, 'Drei', NULL, ?, ?, NULL, 'x')",
      {kLat, kLon, kLat, kLon, kLat, kLon}));
  auto r = svc.SearchOSINTOffline(kLat, kLon, 5, {});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  for (const auto& x : *r) EXPECT_TRUE(x.Tags.empty());
  auto filtered = svc.SearchOSINTOffline(kLat, kLon, 5, {"buildings"});
  ASSERT_TRUE(filtered);
  // The row with the NULL category matches no category filter and appears only when none is given.
  EXPECT_EQ(filtered->size(), 2u);
}

TEST_F(OsintSearchTest, WithoutDatabase) {
  db::setInstance(nullptr);
  // Without a database there is no "newest" key at all, while an empty cache reports it as an
  // empty string.
  EXPECT_EQ(svc.GetOfflineStats().dump(), R"({"count":0})");
  auto r = svc.SearchOSINTOffline(kLat, kLon, 5, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database instance is not initialized");
  EXPECT_EQ(svc.ClearOfflineCache().error().message, "database instance is not initialized");
  // The live search still answers; caching is skipped.
  auto live = svc.SearchOSINT(kLat, kLon, 20, {});
  // Caching is a side effect of the live search, so its failure must not become the search's
  // failure.
  ASSERT_TRUE(live) << live.error().message;
}

}  // namespace
}  // namespace quorvel
