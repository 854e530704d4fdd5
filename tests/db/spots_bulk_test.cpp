// Creating many spots in one transaction: all or nothing, one key snapshot for the batch,
// the full-text index kept with the rows.
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int64_t count(std::string_view sql) { return (*db::instance()->queryRow(sql))->int64(0); }

std::vector<Spot> batch(std::initializer_list<const char*> names) {
  std::vector<Spot> out;
  double lat = 51.0;
  for (const char* n : names) {
    Spot s = testing::sampleSpot(n);
    s.Latitude = lat;
    lat += 0.01;
    out.push_back(std::move(s));
  }
  return out;
}

class SpotsBulkTest : public testing::CatalogueTest {
 protected:
  void TearDown() override {
    crypto::clearEncryptionKey();
    crypto::setEncryptionEnabled(false);
    CatalogueTest::TearDown();
  }
};

TEST_F(SpotsBulkTest, CreatesAllInOrderAndTheSearchFindsThem) {
  auto spots = batch({"Zeche Nord", "Zeche Süd", "Bunker Ost"});
  spots[1].SubStatus = "";
  auto ids = spots::CreateSpots(spots);
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_LT((*ids)[0], (*ids)[1]);
  EXPECT_LT((*ids)[1], (*ids)[2]);
  for (size_t i = 0; i < spots.size(); ++i) {
    auto got = spots::GetSpotByID((*ids)[i]).value().value();
    EXPECT_EQ(got.Codename, spots[i].Codename);
    EXPECT_DOUBLE_EQ(got.Latitude, spots[i].Latitude);
    EXPECT_EQ(got.NotesMarkdown, spots[i].NotesMarkdown);
  }
  EXPECT_EQ(spots::GetSpotByID((*ids)[1]).value()->SubStatus, "Coordinates Only");

  auto found = spots::SearchSpots("Zeche", {});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].ID, (*ids)[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots_fts_docsize"), 3);

  // The single-row path still works beside the bulk one (they share a statement).
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Zeche West")));
  EXPECT_EQ(spots::SearchSpots("Zeche", {})->size(), 3u);
  auto none = spots::CreateSpots({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SpotsBulkTest, OneBadRecordStoresNothingAndNamesItsPosition) {
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Vorher")));
  auto spots = batch({"Eins", "Zwei", "Drei", "Vier"});
  spots[2].Category = "Kirche";  // fails the CHECK constraint
  size_t failedAt = 99;
  auto ids = spots::CreateSpots(spots, &failedAt);
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message, StartsWith("failed to insert spot: "));
  EXPECT_EQ(failedAt, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots_fts_docsize"), 1);
  EXPECT_TRUE(spots::SearchSpots("Eins", {})->empty());

  // The connection is free again afterwards: the next batch goes in whole.
  spots[2].Category = "Industrial";
  auto again = spots::CreateSpots(spots);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 5);
}

TEST_F(SpotsBulkTest, EncryptsTheSensitiveFieldsUnderTheLock) {
  crypto::setEncryptionKey(std::string(32, 'k'));
  crypto::setEncryptionEnabled(true);
  auto spots = batch({"Geheim A", "Geheim B"});
  auto ids = spots::CreateSpots(spots);
  ASSERT_TRUE(ids) << ids.error().message;

  auto raw = db::instance()->query(
      "SELECT codename, real_name, latitude, longitude, notes_markdown, history_chronicle, owner_info, cadastral_id "
      "FROM spots ORDER BY id");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 2u);
  for (const auto& row : *raw) {
    EXPECT_THAT(row.text(0).value_or(""), StartsWith("Geheim"));  // codename stays searchable
    for (size_t col = 1; col < row.size(); ++col)
      EXPECT_THAT(row.text(col).value_or(""), StartsWith("_ENC_:")) << "column " << col;
  }
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].RealName, spots[1].RealName);
  EXPECT_DOUBLE_EQ((*all)[1].Latitude, spots[1].Latitude);
  EXPECT_EQ(spots::SearchSpots("Geheim", {})->size(), 2u);

  // While locked (no key in memory) writes are stored plain, as for a single spot.
  crypto::clearEncryptionKey();
  auto plain = spots::CreateSpots(batch({"Offen"}));
  ASSERT_TRUE(plain) << plain.error().message;
  auto row = db::instance()->queryRow("SELECT real_name FROM spots WHERE codename = 'Offen'");
  ASSERT_TRUE(row && *row);
  EXPECT_THAT((*row)->text(0).value_or(""), Not(HasSubstr("_ENC_:")));
}

// A large batch goes in as several multi-row statements: every row keeps its own ID, a bad
// row deep inside a later statement is still named, and nothing of the batch stays.
TEST_F(SpotsBulkTest, LargeBatchesKeepEachRowsIDAndStayAllOrNothing) {
  ASSERT_TRUE(spots::CreateSpot(testing::sampleSpot("Alt")));
  ASSERT_TRUE(db::instance()->run("DELETE FROM spots"));  // the next IDs leave a gap
  std::vector<Spot> many;
  for (int i = 0; i < 1300; ++i) {
    Spot s = testing::sampleSpot("Halle " + std::to_string(i));
    s.Latitude = 50.0 + i * 1e-3;
    many.push_back(std::move(s));
  }
  many[1100].Status = "Verschollen";  // fails the CHECK constraint
  size_t failedAt = 0;
  auto bad = spots::CreateSpots(many, &failedAt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(failedAt, 1100u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots_fts_docsize"), 0);

  many[1100].Status = "Visited";
  auto ids = spots::CreateSpots(many);
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), many.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 1300);
  for (size_t i : {size_t{0}, size_t{511}, size_t{512}, size_t{1100}, size_t{1299}}) {
    auto got = spots::GetSpotByID((*ids)[i]).value();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Codename, many[i].Codename);
    EXPECT_DOUBLE_EQ(got->Latitude, many[i].Latitude);
  }
  EXPECT_EQ(spots::SearchSpots("Halle", {})->size(), 1300u);
}

// A bulk of valid rows skips the table's own checks for speed. Every enumeration must still
// be refused inside a bulk, and every write after one must meet the checks again.
TEST_F(SpotsBulkTest, TheTableRefusesEveryBadEnumerationInAndAfterABulk) {
  struct Case {
    const char* field;
    void (*spoil)(Spot&);
  };
  const Case cases[] = {
      {"category", [](Spot& s) { s.Category = "Kirche"; }},
      {"status", [](Spot& s) { s.Status = "Verschollen"; }},
      {"danger_level", [](Spot& s) { s.DangerLevel = "Extrem"; }},
      {"accessibility", [](Spot& s) { s.Accessibility = ""; }},
      {"sub_status", [](Spot& s) { s.SubStatus = "Irgendwann"; }},
  };
  std::vector<Spot> many;
  for (int i = 0; i < 600; ++i) many.push_back(testing::sampleSpot("Halde " + std::to_string(i)));
  for (const Case& c : cases) {
    std::vector<Spot> spoiled = many;
    c.spoil(spoiled[3]);
    size_t failedAt = 0;
    EXPECT_FALSE(spots::CreateSpots(spoiled, &failedAt)) << c.field;
    EXPECT_EQ(failedAt, 3u) << c.field;

    ASSERT_TRUE(spots::CreateSpots(std::span(many).first(520))) << c.field;  // runs without the checks
    Spot single = testing::sampleSpot("Einzeln");
    c.spoil(single);
    EXPECT_FALSE(spots::CreateSpot(single)) << c.field;
    Spot stored = spots::GetAllSpots().value().front();
    c.spoil(stored);
    EXPECT_FALSE(spots::UpdateSpot(stored)) << c.field;
    EXPECT_FALSE(db::instance()->run(fmt::format("UPDATE spots SET {} = 'Falsch'", c.field))) << c.field;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 520 * 5);
}

}  // namespace
}  // namespace quorvel
