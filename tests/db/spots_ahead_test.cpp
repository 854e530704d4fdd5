// The list read ahead at the unlock: opened with the key given afterwards, and never
// handed out once anything was written since it was read.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

class SpotsAheadTest : public testing::CatalogueTest {};

void lockWith(char fill) {
  crypto::setEncryptionKey(std::string(32, fill));
  crypto::setEncryptionEnabled(true);
}

void lock() {
  crypto::clearEncryptionKey();
  crypto::setEncryptionEnabled(false);
}

std::vector<Spot> all() {
  auto got = spots::GetAllSpots();
  EXPECT_TRUE(got) << got.error().message;
  return got ? *got : std::vector<Spot>{};
}

nlohmann::json asJson(const std::vector<Spot>& list) { return nlohmann::json(list); }

// A write through a connection of its own, as another process would make it.
void writeFromOutside(const std::filesystem::path& file, const char* sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

TEST_F(SpotsAheadTest, RowsReadWhileLockedOpenWithTheKeyGivenAfter) {
  lockWith('k');
  for (const char* name : {"Gamma", "Alpha", "Beta"}) ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot(name)));
  const auto expected = asJson(all());
  ASSERT_EQ(expected.size(), 3u);

  lock();
  ASSERT_TRUE(spots::ReadListAhead());
  lockWith('k');
  EXPECT_EQ(asJson(all()), expected);
  EXPECT_EQ(asJson(all()), expected);

  // Under another key the rows read ahead fail like the store's own.
  lock();
  ASSERT_TRUE(spots::ReadListAhead());
  lockWith('x');
  auto wrong = spots::GetAllSpots();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("failed to decrypt real name for spot ID ")) << wrong.error().message;
}

TEST_F(SpotsAheadTest, AnyWriteSinceTheReadIsSeen) {
  lockWith('k');
  auto first = spots::CreateSpot(testing::sampleSpot("Alpha"));
  ASSERT_TRUE(first);
  const auto file = db::instance()->path();
  int64_t beta = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"update", [&] {
         Spot s = testing::sampleSpot("Alpha");
         s.ID = *first;
         s.NotesMarkdown = "geändert";
         ASSERT_TRUE(spots::UpdateSpot(s));
       }},
      {"create", [&] {
         auto id = spots::CreateSpot(testing::sampleSpot("Beta"));
         ASSERT_TRUE(id);
         beta = *id;
       }},
      {"delete", [&] { ASSERT_TRUE(spots::DeleteSpot(beta)); }},
      {"another connection", [&] { writeFromOutside(file, "UPDATE spots SET codename = 'Omega'"); }},
      {"rolled back", [] {
         auto tx = db::instance()->begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(db::instance()->run("UPDATE spots SET status = 'Visited'"));
         tx->rollback();
       }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(spots::ReadListAhead());
    write();
    // The second list is read afresh, whatever the first one did.
    EXPECT_EQ(asJson(all()), asJson(all()));
  }
  EXPECT_EQ(all().front().Codename, "Omega");
}

TEST_F(SpotsAheadTest, RowsOfAnEarlierConnectionAreNotHandedOut) {
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Alpha")));
  const auto first = db::instance()->path();
  const auto second = dataDir() / "second.db";
  std::filesystem::copy_file(first, second);
  writeFromOutside(second, "UPDATE spots SET codename = 'Zulu'");

  // Two fresh connections without a write of their own look alike but for their serial.
  auto a = db::Database::open(first);
  ASSERT_TRUE(a);
  db::setInstance(std::move(*a));
  ASSERT_TRUE(spots::ReadListAhead());
  auto b = db::Database::open(second);
  ASSERT_TRUE(b);
  db::setInstance(std::move(*b));
  EXPECT_EQ(all().front().Codename, "Zulu");
}

TEST_F(SpotsAheadTest, AStoppedReadKeepsNothing) {
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Alpha")));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(spots::ReadListAhead(stop.get_token()));
  EXPECT_EQ(all().size(), 1u);
}

}  // namespace
}  // namespace quorvel
