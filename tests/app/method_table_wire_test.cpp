// The bridge's wire answers: spot lists and tables written field by field must be the very
// bytes the JSON writer gives for the same result, for awkward texts too; everything else
// is the ordinary answer.
#include "app/method_table.h"

#include <set>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fakes.h"
#include "db/spots_repo.h"
#include "support/test_env.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Each test gets a started App with its settings file under dataDir() and a MethodTable on top of
// it. Request bodies go in through both(), which runs them through the ordinary and the wire
// dispatch, and the tests compare the two texts.
class WireTest : public CatalogueTest {
 protected:
  // The base class goes first because dataDir() is needed for the settings path, and the app is
  // started before the table is built on it.
  void SetUp() override {
    CatalogueTest::SetUp();
    app = std::make_unique<app::App>(
        app::AppOptions{std::make_shared<RecordingHooks>(), std::make_shared<FakeGateway>(), dataDir() / "settings.json"});
    app->startup(nullptr, &shell);
    table = std::make_unique<app::MethodTable>(*app);
  }
  // Reverse of SetUp: the table was built from *app, so it goes before the app, and both go before
  // the base class clears up.
  void TearDown() override {
    table.reset();
    app.reset();
    CatalogueTest::TearDown();
  }

  // Both answers of one call as sent: the wire answer and the ordinary one.
  std::pair<std::string, std::string> both(const std::string& body, bool written = false) {
    // The body is executed twice, once for each path, so it suits only methods that read; a
    // creating call would run two times.
    auto plain = table->dispatchBody(body);
    auto wire = app::dispatchBody(*table, body, /*wire=*/true);
    EXPECT_EQ(wire.status, plain.status);
    // A non-empty wire.text is the sign that the list writer gave the answer. Without this check
    // the byte comparison would prove nothing for a call that fell back to the ordinary path.
    EXPECT_EQ(!wire.text.empty(), written) << "the list writer was " << (written ? "not " : "") << "used";
    return {wire.serialize(), plain.serialize()};
  }

  FakeShell shell;
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::MethodTable> table;
};

TEST_F(WireTest, SpotListsAreTheJsonWritersBytes) {
  // empty catalogue: null, as ever
  auto [emptyWire, emptyJson] = both(R"({"method":"GetAllSpots","args":[]})", true);
  EXPECT_EQ(emptyWire, emptyJson);
  EXPECT_EQ(emptyWire, R"({"result":null})");
  auto [emptyTableWire, emptyTableJson] = both(R"({"method":"GetSpotTable","args":[]})", true);
  EXPECT_EQ(emptyTableWire, emptyTableJson);
  // An empty keyed column is still an object with both of its arrays, while a plain column is an
  // empty array. Positions 0, 2, 5, 13 and 14 are the keyed ones.
  const json noKeys = {{"index", json::array()}, {"keys", json::array()}};
  EXPECT_EQ(json::parse(emptyTableWire)["result"]["values"],
            json({noKeys, json::array(), noKeys, json::array(), json::array(), noKeys, json::array(), json::array(),
                  json::array(), json::array(), json::array(), json::array(), json::array(), noKeys, noKeys,
                  json::array()}));

  // The last text has an explicit length of 8 for its 7 characters, so the terminating NUL becomes
  // part of the value. Its literal is split because \x01 would otherwise take the following c as
  // another hex digit.
  const std::vector<std::string> awkward = {
      "Zeche \"Zollverein\"", "Back\\slash", "Tab\tNeu\nZeile", "Ümlaut Ärger ß", "Emoji 🏭", std::string("bad \xff\xfe utf8"),
      "<script>alert(1)</script>", std::string("nul\x01" "ctl", 8)};
  for (size_t i = 0; i < awkward.size(); ++i) {
    Spot s = sampleSpot("Spot-" + std::to_string(i));
    s.RealName = awkward[i];
    // Shifted by one so that each text passes through both fields; for i = 7 the index wraps to (7
    // + 1) % 8 = 0.
    s.NotesMarkdown = awkward[(i + 1) % awkward.size()];
    s.Latitude = 51.123456789012 + i;
    // Products such as -0.1 * 3 = -0.30000000000000004 need their full digits, so a writer that
    // rounds would be noticed.
    s.Longitude = -0.1 * static_cast<double>(i);
    ASSERT_TRUE(spots::CreateSpot(s));
  }
  // The search without hits also has to come from the list writer, and a filter of empty strings
  // is tried beside a null one.
  for (const char* body : {R"({"method":"GetAllSpots","args":[]})",
                           R"({"method":"SearchSpots","args":["Spot",{"status":"","category":"","danger_level":""}]})",
                           R"({"method":"SearchSpots","args":["nichtsda",null]})",
                           R"({"method":"GetSpotTable","args":[]})"}) {
    SCOPED_TRACE(body);
    auto [wire, plain] = both(body, true);
    EXPECT_EQ(wire, plain);
  }
  // Equal texts could both lack rows; the counts show that all eight spots are in the answer.
  EXPECT_EQ(json::parse(both(R"({"method":"GetAllSpots","args":[]})", true).first)["result"].size(), awkward.size());
  EXPECT_EQ(json::parse(both(R"({"method":"SearchSpots","args":["Spot",null]})", true).first)["result"].size(),
            awkward.size());
}

TEST_F(WireTest, TheTableHoldsTheListsRecords) {
  // The values at one position of every column, paired with the column names, are the
  // list's object for the same spot, in the list's order: the page builds its records so.
  // A keyed column holds each of its texts once.
  const char* statuses[] = {"Visited", "Researched", "Visited", "Demolished", "Researched"};
  for (int i = 0; i < 5; ++i) {
    // Created as Zeche-4 down to Zeche-0, so creation order and name order differ and a table
    // sorted unlike the list would be caught.
    Spot s = sampleSpot("Zeche-" + std::to_string(4 - i));
    s.OwnerInfo = "Eigentümer " + std::to_string(i);
    s.Latitude = 51.5 + i / 7.0;
    s.Status = statuses[i];
    s.Category = i == 2 ? "Military" : "Industrial";
    ASSERT_TRUE(spots::CreateSpot(s));
  }
  auto list = json::parse(both(R"({"method":"GetAllSpots","args":[]})", true).first)["result"];
  auto [wire, plain] = both(R"({"method":"GetSpotTable","args":[]})", true);
  EXPECT_EQ(wire, plain);
  auto table = json::parse(wire)["result"];
  ASSERT_EQ(table["columns"].size(), 16u);
  ASSERT_EQ(table["values"].size(), 16u);
  for (size_t r = 0; r < list.size(); ++r) {
    json object = json::object();
    for (size_t c = 0; c < 16; ++c) {
      const json& column = table["values"][c];
      if (column.is_object()) {
        ASSERT_EQ(column["index"].size(), list.size());
        // A keyed cell is a position in keys: with index[r] = 1 the text is keys[1]. at() throws
        // on a position out of range, which fails the test.
        object[table["columns"][c].get<std::string>()] = column["keys"].at(column["index"][r].get<size_t>());
      } else {
        ASSERT_EQ(column.size(), list.size());
        object[table["columns"][c].get<std::string>()] = column[r];
      }
    }
    EXPECT_EQ(object, list[r]) << r;
  }
  std::vector<std::string> keyed;
  for (size_t c = 0; c < 16; ++c)
    if (table["values"][c].is_object()) keyed.push_back(table["columns"][c]);
  EXPECT_EQ(keyed, (std::vector<std::string>{"accessibility", "category", "danger_level", "status", "sub_status"}));
  // Position 13 is status, the fourth of the five keyed columns; the five spots must share three
  // keys.
  const json& status = table["values"][13];
  std::set<std::string> seen;
  for (const auto& key : status["keys"]) EXPECT_TRUE(seen.insert(key.get<std::string>()).second) << key;
  EXPECT_EQ(seen, (std::set<std::string>{"Visited", "Researched", "Demolished"}));
}

TEST_F(WireTest, ALongTableIsTheJsonWritersBytesToo) {
  // Long enough to be written by more than one thread.
  const char* statuses[] = {"Visited", "Researched", "Unexplored", "Demolished"};
  // Cycles of four statuses and three categories give all twelve pairs, repeating every 12 rows,
  // so neither index column is uniform.
  const char* categories[] = {"Industrial", "Military", "Hospital"};
  std::vector<Spot> spots;
  for (int i = 0; i < 5000; ++i) {
    Spot s = sampleSpot("Lang-" + std::to_string(i));
    s.Status = statuses[i % 4];
    s.Category = categories[i % 3];
    // Every seventh row, starting with row 0, needs escaping and has another length, so such texts
    // are spread over the whole table and not gathered in one stretch.
    s.NotesMarkdown = i % 7 ? "Notiz " + std::to_string(i) : "Zeile\n\"zitiert\" 🏭";
    s.Latitude = 50 + i / 9973.0;
    spots.push_back(std::move(s));
  }
  ASSERT_TRUE(spots::CreateSpots(spots));
  auto [wire, plain] = both(R"({"method":"GetSpotTable","args":[]})", true);
  EXPECT_EQ(wire, plain);
  // Column 7 is a plain one, so its size is the row count; a keyed column would be an object with
  // two members.
  EXPECT_EQ(json::parse(wire)["result"]["values"][7].size(), 5000u);
}

TEST_F(WireTest, SearchHitsAsIdsAreTheJsonWritersBytes) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(spots::CreateSpot(sampleSpot("Halde-" + std::to_string(i))));
  auto [wire, plain] = both(R"({"method":"SearchSpotIDs","args":["Halde",null]})", true);
  EXPECT_EQ(wire, plain);
  EXPECT_EQ(json::parse(wire)["result"].size(), 12u);
  // no hit: null, as ever
  auto [none, noneJson] = both(R"({"method":"SearchSpotIDs","args":["nichtsda",null]})");
  // both() was called with written left false: unlike SearchSpots, an ID search without hits is
  // left to the ordinary answer.
  EXPECT_EQ(none, noneJson);
  EXPECT_EQ(none, R"({"result":null})");
}

TEST_F(WireTest, ErrorsAndOtherResultsAnswerAsBefore) {
  // With written false, both() also demands that the list writer stays out, even for GetAllSpots
  // once it has a surplus argument.
  for (const char* body : {R"({"method":"GetAllSpots","args":[1]})", R"({"method":"Unbekannt","args":[]})",
                           R"({"method":"SearchSpots","args":[7,null]})", R"({"method":"GetAppVersion","args":[]})",
                           R"({"method":"GetSpotByID","args":[999]})"}) {
    SCOPED_TRACE(body);
    auto [wire, plain] = both(body);
    EXPECT_EQ(wire, plain);
  }
}

}  // namespace
}  // namespace quorvel::testing
