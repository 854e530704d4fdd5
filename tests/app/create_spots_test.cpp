// The facade's bulk create through the method table: one transaction, hooks only after the
// commit and once per spot, none when any record fails.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/method_table.h"
#include "app_fakes.h"
#include "db/crypto.h"
#include "db/database.h"
#include "support/test_env.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The category is a parameter so that a test can pass one the store refuses while the rest of the
// record stays valid.
json spotJson(const std::string& codename, const std::string& category = "Industrial") {
  return {{"codename", codename}, {"category", category}, {"status", "Unexplored"}, {"danger_level", "Low"},
          {"accessibility", "Open"}, {"latitude", 51.4}, {"longitude", 6.9}, {"real_name", "Klar " + codename},
          {"notes_markdown", "Notiz"}};
}

// Counts the spots through a second connection when a hook fires: rows still inside an
// open transaction are invisible there, so the count proves the commit came first.
struct CommitWitness : app::PluginHooks {
  std::filesystem::path dbPath;
  std::vector<std::pair<json, int64_t>> seen;  // payload, committed spots at that moment
  void fire(std::string_view name, const json& payload) override {
    EXPECT_EQ(name, "onSpotCreate");
    auto other = db::Database::open(dbPath);
    // Stays -1 when the second connection or the query fails, so the comparison with the expected
    // count fails too and cannot be mistaken for an empty table.
    int64_t n = -1;
    if (other) {
      auto row = (*other)->queryRow("SELECT COUNT(*) FROM spots");
      if (row && *row) n = (**row).int64(0);
    }
    seen.emplace_back(payload, n);
  }
};

// Runs the app with CommitWitness as its hooks and without a plug-in gateway. The witness needs
// the database path before the first call, because it opens its own connection whenever a hook
// fires.
class CreateSpotsTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    hooks = std::make_shared<CommitWitness>();
    hooks->dbPath = db::instance()->path();
    app = std::make_unique<app::App>(app::AppOptions{hooks, nullptr, dataDir() / "settings.json"});
    app->startup(nullptr, &shell);
    table = std::make_unique<app::MethodTable>(*app);
  }
  void TearDown() override {
    table.reset();
    app.reset();
    // The key and the switch are set through free functions and do not belong to the app, so
    // destroying the app does not reset them. Without these two calls the encryption test would
    // affect tests that run after it in the same process.
    crypto::clearEncryptionKey();
    crypto::setEncryptionEnabled(false);
    CatalogueTest::TearDown();
  }
  json call(const std::string& m, json args) { return table->dispatch(m, args).body; }

  std::shared_ptr<CommitWitness> hooks;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::MethodTable> table;
};

TEST_F(CreateSpotsTest, HooksFireOncePerSpotAfterTheCommit) {
  auto made = call("CreateSpots", {json::array({spotJson("Eins"), spotJson("Zwei"), spotJson("Drei")})});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  ASSERT_EQ(made["result"].size(), 3u);
  ASSERT_EQ(hooks->seen.size(), 3u);
  const char* names[] = {"Eins", "Zwei", "Drei"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hooks->seen[i].first["codename"], names[i]);
    EXPECT_EQ(hooks->seen[i].first["id"], made["result"][i]);
    // Even the first hook has to see all three rows. Had each spot been committed and announced in
    // turn, the counts would read 1, 2, 3.
    EXPECT_EQ(hooks->seen[i].second, 3) << "hook " << i << " ran before the commit";
  }
  // Finding the second codename under the second returned ID shows that the IDs come back in the
  // order of the records.
  auto found = call("SearchSpots", {"Zwei", json::object()});
  ASSERT_EQ(found["result"].size(), 1u);
  EXPECT_EQ(found["result"][0]["id"], made["result"][1]);
}

TEST_F(CreateSpotsTest, OneBadRecordCreatesNothingAndFiresNoHook) {
  // Only the middle record is bad. "Eins" precedes it and would be valid alone, so the null list
  // below proves that its insert was undone as well.
  auto bad = call("CreateSpots", {json::array({spotJson("Eins"), spotJson("Zwei", "Kirche"), spotJson("Drei")})});
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_THAT(bad["error"].get<std::string>(), StartsWith("failed to create spot 2 of 3 (\"Zwei\"): failed to insert spot: "));
  EXPECT_TRUE(hooks->seen.empty());
  EXPECT_TRUE(call("GetAllSpots", json::array())["result"].is_null());

  // A record the decoder refuses never reaches the store.
  auto undecodable = call("CreateSpots", {json::array({spotJson("Eins"), json{{"latitude", "nord"}}})});
  // The decoder counts from 0, so the second record is "element 1" here, whereas the store's
  // message above calls the second record "2 of 3".
  EXPECT_THAT(undecodable["error"].get<std::string>(), HasSubstr("CreateSpots: argument 0: element 1"));
  EXPECT_TRUE(hooks->seen.empty());
  // Nothing to create is no error.
  EXPECT_TRUE(call("CreateSpots", {json::array()})["result"].is_null());
}

TEST_F(CreateSpotsTest, StoresTheSensitiveFieldsEncryptedUnderTheLock) {
  crypto::setEncryptionKey(std::string(32, 'q'));
  crypto::setEncryptionEnabled(true);
  auto made = call("CreateSpots", {json::array({spotJson("Eins"), spotJson("Zwei")})});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  // Plain SQL returns the columns as stored, without the decryption that a read through the facade
  // performs.
  auto raw = db::instance()->query("SELECT real_name, latitude, notes_markdown FROM spots");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 2u);
  for (const auto& row : *raw)
    for (size_t c = 0; c < row.size(); ++c) EXPECT_THAT(row.text(c).value_or(""), StartsWith("_ENC_:"));
  // The hooks get the record as sent, in plain text.
  ASSERT_EQ(hooks->seen.size(), 2u);
  EXPECT_EQ(hooks->seen[1].first["real_name"], "Klar Zwei");
  // The same spot read through the facade comes back decrypted, and the latitude is a number again
  // although its column holds prefixed text.
  auto back = call("GetSpotByID", {made["result"][1]});
  EXPECT_EQ(back["result"]["real_name"], "Klar Zwei");
  EXPECT_DOUBLE_EQ(back["result"]["latitude"].get<double>(), 51.4);
}

}  // namespace
}  // namespace quorvel::testing
