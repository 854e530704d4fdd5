// The plug-ins' candidate store: the Overpass Turbo import on small export files, its
// refusals (nothing half-imported), the score table, listing and the uninstall that waits
// for a running list.
#include "services/plugin_candidate_store.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;
using services::PluginCandidate;
using services::PluginCandidateStore;

// Each test gets its own directory and store. The helpers write an input file and read the store
// back through List, so the checks see rows as a caller would.
class CandidateStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir.path() / name;
    writeFile(p, text);
    return p;
  }
  json rows() {
    auto r = store.List("", "");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed list then reads as no rows.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : json::array();
  }
  json byId(const std::string& id) {
    for (const auto& row : rows()) {
      if (row["id"] == id) return row;
    }
    // Becomes a JSON null. Subscripting that yields null again, so a missing row fails the
    // comparison in the test instead of throwing.
    return nullptr;
  }

  // Must stay above store, whose initialiser reads dir.path(). Destruction runs the other way
  // round, so the store is gone before its directory.
  TempDir dir;
  PluginCandidateStore store{dir.path()};
};

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Local time, not UTC: the import's lastSeen is compared with this date and would differ near
  // midnight otherwise.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST_F(CandidateStoreTest, ImportTurnsElementsIntoRows) {
  const std::string longName(80, 'n');
  // Eleven entries, of which six are usable. An entry that is not usable is skipped and does not
  // fail the import.
  json elements = json::array({
      {{"type", "node"}, {"id", 123}, {"lat", 51.5}, {"lon", 7.2}, {"tags", {{"abandoned", "yes"}, {"name", "Zeche"}}}},
      {{"type", "way"}, {"id", 4711}, {"center", {{"lat", 51.1}, {"lon", 6.9}}}, {"tags", {{"building", "ruins"}}}},
      {{"type", "way"}, {"id", 4712}, {"tags", {{"name", "Nowhere"}}}},                 // no position: skipped
      {{"type", "node"}, {"lat", 50}, {"lon", 7}},                                     // no id: skipped
      {{"type", "node"}, {"id", {{"x", 1}}}, {"lat", 50}, {"lon", 7}},                 // id object: skipped
      {{"id", "77"}, {"lat", 50.5}, {"lon", 7.5}, {"tags", {{"operator", "DB Netz"}, {"created_by", "x"}}}},
      {{"type", "relation"}, {"id", 9}, {"lat", 49}, {"lon", 8}},
      {{"type", "node"}, {"id", 5}, {"lat", 48}, {"lon", 9}, {"tags", {{"name", longName}, {"description", "d"}}}},
      {{"type", "node"}, {"id", 6}, {"lat", 47}, {"lon", 9}, {"tags", {{"description", "Alte Halle"}, {"name", ""}}}},
      "not an element",
      {{"type", "node"}, {"id", 8}, {"lat", 0}, {"lon", 0}, {"center", "nope"}},  // at 0,0: skipped
  });
  auto n = store.ImportFile(write("export.json", json{{"version", 0.6}, {"elements", elements}}.dump()));
  ASSERT_TRUE(n) << n.error().message;
  // Kept are 123, 4711, 77, 9, 5 and 6. The count covers rows written, so the second import of the
  // same file below gives 6 again although nothing is added.
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(rows().size(), 6u);

  json zeche = byId("osm:node:123");
  ASSERT_FALSE(zeche.is_null());
  EXPECT_EQ(zeche["name"], "Zeche");
  EXPECT_EQ(zeche["source"], "OSM NODE #123");
  // abandoned=yes gives 10 and the name 1.
  EXPECT_EQ(zeche["score"], 11);
  // The name is left out of the tag texts, since it has its own column.
  EXPECT_EQ(zeche["tags"], json::array({"abandoned:yes"}));
  EXPECT_EQ(zeche["latitude"], 51.5);
  EXPECT_EQ(zeche["lastSeen"], today());
  EXPECT_EQ(rows()[0]["id"], "osm:node:123") << "highest score first";

  json way = byId("osm:way:4711");
  EXPECT_EQ(way["latitude"], 51.1);
  EXPECT_EQ(way["longitude"], 6.9);
  // Without a usable name tag, the name comes from the operator or the description, and failing
  // those from the type in capitals and the id.
  EXPECT_EQ(way["name"], "WAY #4711");
  EXPECT_EQ(way["score"], 8);

  // A missing type counts as "node", and an id given as text is accepted, so "77" becomes
  // osm:node:77.
  json untyped = byId("osm:node:77");
  EXPECT_EQ(untyped["name"], "DB Netz");
  EXPECT_EQ(untyped["tags"], json::array({"operator:DB Netz"}));
  EXPECT_EQ(untyped["tags"].size(), 1u) << "created_by is left out";
  EXPECT_EQ(byId("osm:relation:9")["name"], "RELATION #9");
  EXPECT_EQ(byId("osm:relation:9")["tags"], json::array());
  EXPECT_EQ(byId("osm:node:5")["name"], std::string(50, 'n'));
  // An empty name counts as missing, so the description takes its place.
  EXPECT_EQ(byId("osm:node:6")["name"], "Alte Halle");

  // The same file again replaces each row instead of adding one.
  auto again = store.ImportFile(dir.path() / "export.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 6);
  EXPECT_EQ(rows().size(), 6u);
}

TEST_F(CandidateStoreTest, AtMostFiveTagTextsAreKept) {
  // Six text tags besides the name, so the limit of five really cuts. The test leaves open which
  // five are kept.
  json tags = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", 7}, {"name", "N"}};
  json doc = {{"elements", json::array({{{"id", 1}, {"lat", 1}, {"lon", 1}, {"tags", tags}}})}};
  ASSERT_TRUE(store.ImportFile(write("t.json", doc.dump())));
  json row = byId("osm:node:1");
  ASSERT_EQ(row["tags"].size(), 5u);
  // Only the name tag starts with "na", so the first two letters are enough to show that it was
  // left out.
  for (const auto& t : row["tags"]) EXPECT_NE(t.get<std::string>().substr(0, 2), "na");
}

TEST_F(CandidateStoreTest, BadFilesAreRefusedAndLeaveTheStoreAsItWas) {
  // A row that was there before, to show that a refused import neither removes nor replaces it.
  ASSERT_TRUE(store.Insert({.id = "keep", .name = "Vorher", .score = 1}));
  std::string many = R"({"elements":[)";
  // Each element is valid and has its own id, so the number of elements is the only reason to
  // refuse the file.
  for (int i = 0; i < 200000; ++i) many += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"lat":1,"lon":1})";
  many += "]}";
  struct Case {
    std::string file;
    std::string content;  // empty: the file does not exist
    std::string error;    // the message, or its start when it ends in ": "
  } cases[] = {
      {"array.json", R"([{"elements":[]}])", "invalid JSON format: "},
      {"broken.json", R"({"elements":[)", "invalid JSON format: "},
      {"deep.json", std::string(5000, '[') + std::string(5000, ']'), "invalid JSON format: "},
      {"none.json", R"({"version":0.6})", "missing or invalid 'elements' array in JSON"},
      {"object.json", R"({"elements":{"0":{}}})", "missing or invalid 'elements' array in JSON"},
      {"missing.json", "", "failed to read file: "},
      {"many.json", many, "too many elements in JSON: 200000 (at most 100000 per import)"},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / c.file;
    if (!c.content.empty()) writeFile(path, c.content);
    auto r = store.ImportFile(path);
    ASSERT_FALSE(r) << c.file;
    // The end of a message after such a prefix comes from the parser or the system and is not
    // fixed here; the size check only makes sure that something follows.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.file << ": " << r.error().message;
      EXPECT_GT(r.error().message.size(), c.error.size()) << "names the cause";
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.file;
    }
  }
  json left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "keep");
}

TEST_F(CandidateStoreTest, FailedInsertRollsBackTheWholeImport) {
  // Besides being the row that has to survive, this insert makes sure the candidates table exists
  // before the trigger refers to it.
  ASSERT_TRUE(store.Insert({.id = "keep", .name = "Vorher"}));
  {
    // Another program's trigger refuses the third element of the file.
    auto d = db::Database::open(store.path());
    ASSERT_TRUE(d);
    // A trigger is stored in the database file, so it also fires for the store's own connection.
    // It lets elements 1 and 2 in and stops at 3, which leaves two rows to be rolled back.
    ASSERT_TRUE((*d)->exec("CREATE TRIGGER refuse BEFORE INSERT ON candidates WHEN NEW.id = 'osm:node:3' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;"));
  }
  auto r = store.ImportFile(write("e.json", R"({"elements":[{"id":1,"lat":1,"lon":1},{"id":2,"lat":1,"lon":1},
    {"id":3,"lat":1,"lon":1},{"id":4,"lat":1,"lon":1}]})"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("refused by trigger"), std::string::npos) << r.error().message;
  json left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "keep");
}

// The full row adds up as abandoned 10, ruins 8, railway 8, disused 6, military 3, industrial 2,
// name 1 and wikipedia 2, which makes 40. Several tags that match the same rule count once:
// landuse=military with military=yes is 3.
TEST(CandidateScoreTest, Table) {
  struct Case {
    // Held as JSON and not as a map of texts, because imported files may carry nulls and numbers.
    // An empty military, industrial or wikidata still scores, while an empty name, a name that is
    // a number or a null military does not.
    json tags;
    int score;
  } cases[] = {
      {{{"abandoned", "yes"}, {"name", "Zeche"}}, 11},
      {{{"building:abandoned", "yes"}}, 10},
      {{{"abandoned:building", "yes"}}, 10},
      {{{"abandoned", "no"}}, 0},
      {{{"building:ruins", "yes"}}, 8},
      {{{"historic", "ruins"}}, 8},
      {{{"railway", "razed"}}, 8},
      {{{"railway", "rail"}}, 0},
      {{{"disused:building", "yes"}}, 6},
      {{{"disused:building", "school"}}, 0},
      {{{"military", ""}}, 3},
      {{{"abandoned:military", "bunker"}}, 3},
      {{{"military", nullptr}}, 0},
      {{{"landuse", "military"}, {"military", "yes"}}, 3},
      {{{"industrial", ""}}, 2},
      {{{"landuse", "industrial"}}, 2},
      {{{"wikidata", ""}}, 2},
      {{{"name", ""}}, 0},
      {{{"name", 5}}, 0},
      {{{"abandoned", "yes"}, {"ruins", "yes"}, {"railway", "disused"}, {"disused", "yes"}, {"military", "x"},
        {"industrial", "x"}, {"name", "n"}, {"wikipedia", "de:X"}},
       40},
  };
  for (const auto& c : cases) EXPECT_EQ(services::importScore(c.tags), c.score) << c.tags.dump();
}

// The limit counts bytes, and a character that would cross it is dropped whole. An "a" and 24
// two-byte letters make 49 bytes; one more letter would end at 51.
TEST(CandidateNameCutTest, CutsOnlyAtCharacterBoundaries) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in;
    size_t bytes;
  } cases[] = {
      {std::string(80, 'a'), 50},
      {std::string(50, 'a'), 50},
      {repeat("ä", 30), 50},        // 2-byte letters: 25 fit exactly
      {"a" + repeat("ä", 30), 49},  // the 25th would end at byte 51
      {repeat("€", 20), 48},        // 3 bytes each
      {repeat("😀", 13), 48},       // 4 bytes each
      {"kurz", 4},
  };
  for (const auto& c : cases) {
    std::string out = services::cutUtf8(c.in, 50);
    EXPECT_EQ(out.size(), c.bytes) << c.in;
    // The result must be an unchanged beginning of the input, with nothing replaced or appended.
    EXPECT_EQ(out, c.in.substr(0, c.bytes));
    for (size_t i = 0; i < out.size();) {
      char32_t cp;
      size_t len = utf8::decode(out, i, cp);
      // Has to stop the test and not just record the fault: with a length of 0 the index would
      // never move on and the loop would not end.
      ASSERT_GT(len, 0u) << "invalid UTF-8 at " << i << " of " << c.in;
      i += len;
    }
  }
}

TEST_F(CandidateStoreTest, ImportCutsMultiByteNames) {
  const std::string name = "Förderturm Größenwahn – Schacht Ünterbrück Ölberg Süd";  // 60 bytes
  ASSERT_GT(name.size(), 50u);
  json doc = {{"elements", json::array({{{"id", 1}, {"lat", 1}, {"lon", 1}, {"tags", {{"name", name}}}}})}};
  ASSERT_TRUE(store.ImportFile(write("n.json", doc.dump())));
  std::string stored = byId("osm:node:1")["name"];
  EXPECT_LE(stored.size(), 50u);
  // Ties the import to the same cutting function, so the cases tested above hold for imported
  // names as well.
  EXPECT_EQ(stored, services::cutUtf8(name, 50));
  EXPECT_TRUE(json(stored).dump().size() > 0);  // would throw on invalid UTF-8
}

TEST_F(CandidateStoreTest, ListFiltersAndOrders) {
  ASSERT_TRUE(store.Insert({.id = "1", .name = "Zeche Zollverein", .tags = "abandoned:yes", .source = "OSM", .score = 5}));
  ASSERT_TRUE(store.Insert({.id = "2", .name = "Bunker", .tags = "military:bunker,ruins:yes", .source = "manual", .score = 9}));
  ASSERT_TRUE(store.Insert({.id = "3", .name = "Halle", .tags = "", .source = "Karte ZECHE", .score = 7}));
  auto ids = [&](const std::string& q, const std::string& cat) {
    std::vector<std::string> out;
    auto r = store.List(q, cat);
    EXPECT_TRUE(r) << r.error().message;
    if (r) {
      for (const auto& row : *r) out.push_back(row["id"]);
    }
    return out;
  };
  EXPECT_EQ(ids("", ""), (std::vector<std::string>{"2", "3", "1"}));
  // Place 3 matches through its source "Karte ZECHE" and comes first with 7 points against 5.
  EXPECT_EQ(ids("zeche", ""), (std::vector<std::string>{"3", "1"}));  // name or source, any case
  EXPECT_EQ(ids("ruins", ""), (std::vector<std::string>{"2"}));
  EXPECT_EQ(ids("", "military"), (std::vector<std::string>{"2"}));
  // Both filters have to match: the only military row has no "zeche" in it.
  EXPECT_EQ(ids("zeche", "military"), (std::vector<std::string>{}));
  EXPECT_EQ(ids("100%", ""), (std::vector<std::string>{}));

  // A row another program left with a NULL fails the whole list.
  {
    auto d = db::Database::open(store.path());
    ASSERT_TRUE(d);
    // Written past the store's own Insert, because this row needs a NULL in the tags column.
    ASSERT_TRUE((*d)->run("INSERT INTO candidates (id, name, latitude, longitude, tags, source, score, last_seen) "
                          "VALUES ('4', 'x', 1, 1, NULL, 's', 1, 'd')"));
  }
  auto r = store.List("", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to read candidate: column tags is NULL");
}

TEST_F(CandidateStoreTest, UninstallDeletesTheFileAndTheNextCallStartsAnew) {
  ASSERT_TRUE(store.Insert({.id = "1", .name = "x"}));
  ASSERT_TRUE(std::filesystem::exists(store.path()));
  ASSERT_TRUE(store.Uninstall());
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_TRUE(store.Uninstall()) << "a missing file is no error";
  EXPECT_EQ(rows().size(), 0u);
  // The list call just above created the file again, so a store stays usable after Uninstall.
  EXPECT_TRUE(std::filesystem::exists(store.path()));
}

// Holds a list in the middle of its first row, starts an uninstall on another thread and checks
// that it does not finish until the list does. Both threads are joined before the test ends, as
// they and the hook refer to its local variables.
TEST_F(CandidateStoreTest, UninstallWaitsForARunningList) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.Insert({.id = std::to_string(i), .name = "x", .score = i}));

  std::mutex mu;
  std::condition_variable cv;
  bool listing = false, release = false;
  store.onListRow = [&] {
    std::unique_lock lock(mu);
    // The hook runs for more than one row but may block only on the first; for the rest it returns
    // at once so that the list can finish.
    if (listing) return;
    listing = true;
    cv.notify_all();
    // wait gives up mu while it sleeps, which lets the main thread see listing and later set
    // release.
    cv.wait(lock, [&] { return release; });
  };
  // Starts as a failure, so the check at the end cannot pass unless the list really ran.
  Result<json> listed = fail("not run");
  std::thread lister([&] { listed = store.List("", ""); });
  {
    std::unique_lock lock(mu);
    // The remover may start only once the list is known to be running; otherwise the uninstall
    // could come first and nothing would be tested.
    cv.wait(lock, [&] { return listing; });
  }
  std::atomic<bool> uninstalled{false};
  std::thread remover([&] {
    EXPECT_TRUE(store.Uninstall());
    uninstalled = true;
  });
  // Gives a remover that does not wait enough time to finish and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(uninstalled.load()) << "the handle was closed under a running statement";
  EXPECT_TRUE(std::filesystem::exists(store.path()));
  {
    std::lock_guard lock(mu);
    // Set under the same mutex the hook waits with, so the change cannot fall between its check
    // and its sleep and be missed.
    release = true;
  }
  cv.notify_all();
  lister.join();
  remover.join();
  ASSERT_TRUE(listed) << listed.error().message;
  // All 20 rows arrive: the waiting uninstall did not cut the list short.
  EXPECT_EQ(listed->size(), 20u);
  EXPECT_TRUE(uninstalled.load());
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

}  // namespace
}  // namespace quorvel::testing
