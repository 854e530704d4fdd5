// The catalogue's list: long lists opened on several cores keep their rows and the first
// failure in list order; rows read ahead at the unlock open with the key given afterwards,
// are never handed out once anything was written since they were read, and tell whether a
// value is left unsealed.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <stop_token>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

class SpotsListTest : public testing::CatalogueTest {};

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

TEST_F(SpotsListTest, LongListsKeepEveryRowAndTheFirstFailureInListOrder) {
  lockWith('k');
  constexpr int kCount = 5000;  // past the size from which several cores open the list
  std::vector<Spot> in;
  for (int i = 0; i < kCount; ++i) {
    Spot s = testing::sampleSpot(fmt::format("S{:05}", i));
    s.RealName = fmt::format("Name {}", i);
    s.Latitude = 50 + i * 1e-4;
    in.push_back(std::move(s));
  }
  ASSERT_TRUE(spots::CreateSpots(in));
  const auto list = all();
  ASSERT_EQ(list.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(list[i].Codename, in[i].Codename);
    ASSERT_EQ(list[i].RealName, in[i].RealName);
    ASSERT_EQ(list[i].Latitude, in[i].Latitude);
  }

  auto idOf = [&](int i) { return list[i].ID; };
  auto spoil = [](const char* column, int64_t id) {
    ASSERT_TRUE(db::instance()->run(fmt::format("UPDATE spots SET {} = '_ENC_:kaputt' WHERE id = ?", column), {id}));
  };
  auto failure = [] {
    auto got = spots::GetAllSpots();
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().message;
  };
  spoil("cadastral_id", idOf(4000));
  EXPECT_THAT(failure(), ::testing::StartsWith(fmt::format("failed to decrypt cadastral id for spot ID {}: ", idOf(4000))));
  spoil("notes_markdown", idOf(1000));
  EXPECT_THAT(failure(), ::testing::StartsWith(fmt::format("failed to decrypt notes for spot ID {}: ", idOf(1000))));
  // A row that cannot be read at all comes after the rows before it.
  ASSERT_TRUE(db::instance()->run("UPDATE spots SET category = NULL WHERE id = ?", {idOf(2000)}));
  EXPECT_THAT(failure(), ::testing::StartsWith(fmt::format("failed to decrypt notes for spot ID {}: ", idOf(1000))));
  ASSERT_TRUE(db::instance()->run("UPDATE spots SET notes_markdown = '' WHERE id = ?", {idOf(1000)}));
  EXPECT_THAT(failure(), ::testing::StartsWith("failed to scan spot row: sql: Scan error on column index 5"));
}

TEST_F(SpotsListTest, RowsReadWhileLockedOpenWithTheKeyGivenAfter) {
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

TEST_F(SpotsListTest, AnyWriteSinceTheReadIsSeen) {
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

TEST_F(SpotsListTest, RowsOfAnEarlierConnectionAreNotHandedOut) {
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

// Having read every row, the read ahead answers whether the lock's values are all sealed,
// and so whether an interrupted conversion left one behind.
TEST_F(SpotsListTest, TheReadAheadTellsWhetherEveryValueIsSealed) {
  auto sealed = [] {
    auto r = spots::ReadListAhead();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  };
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Alpha")));
  EXPECT_EQ(sealed(), false);  // stored without the lock

  lockWith('k');
  for (const Spot& s : all()) ASSERT_TRUE(spots::UpdateSpot(s));
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Beta")));
  EXPECT_EQ(sealed(), true);

  const char* plain[] = {
      "real_name = 'Zeche'", "real_name = NULL",      "latitude = 51.5",        "longitude = '7.25'",
      "notes_markdown = ''", "history_chronicle = 'x'", "owner_info = 'Stadt'", "cadastral_id = 'Flur 3'",
  };
  for (const char* set : plain) {
    SCOPED_TRACE(set);
    ASSERT_TRUE(db::instance()->run(fmt::format("UPDATE spots SET {} WHERE codename = 'Beta'", set)));
    EXPECT_EQ(sealed(), false);
    for (const Spot& s : all()) ASSERT_TRUE(spots::UpdateSpot(s));
    EXPECT_EQ(sealed(), true);
  }

  // A row that cannot be read leaves the question open.
  ASSERT_TRUE(db::instance()->run("UPDATE spots SET category = NULL WHERE codename = 'Alpha'"));
  EXPECT_EQ(sealed(), std::nullopt);
}

TEST_F(SpotsListTest, AStoppedReadKeepsNothing) {
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Alpha")));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(spots::ReadListAhead(stop.get_token()));
  EXPECT_EQ(all().size(), 1u);
}

}  // namespace
}  // namespace quorvel
