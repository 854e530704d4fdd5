/*
 * Checks that text search, column filters and a radius filter return the right spots, and that the
 * ID-only search agrees with the full search. Fixtures fill a fresh catalogue in SetUp, and the
 * table tests then run a full search, compare codenames in order and pass the result to
 * expectSameIds, which repeats the query through the ID-only path. Further tests cover queries
 * FTS5 rejects, thousands of hits, renamed and deleted spots, and rows sealed by encryption. The
 * last test checks the distance formula on its own, with the distances the radius tests rely on.
 */
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

// Only the fields a search test varies are parameters. SubStatus is not set here, so what a test
// reads back for it is a default.
Spot spotAt(std::string codename, std::string category, std::string status, std::string danger, double lat = 51.43,
            double lon = 6.88) {
  Spot s;
  s.Codename = std::move(codename);
  s.RealName = "real";
  s.Latitude = lat;
  s.Longitude = lon;
  s.Category = std::move(category);
  s.Status = std::move(status);
  s.DangerLevel = std::move(danger);
  s.Accessibility = "Unknown";
  return s;
}

// Keeps the order of the result, so comparing against a literal list checks the sorting as well as
// the hits.
std::vector<std::string> names(const std::vector<Spot>& spots) {
  std::vector<std::string> out;
  for (const auto& s : spots) out.push_back(s.Codename);
  return out;
}

// The ID-only search must answer exactly the IDs of the full search, ascending.
void expectSameIds(std::string_view query, const SearchFilters& f, const std::vector<Spot>& full) {
  // The full search answers in codename order, so its IDs are sorted here. The answer of
  // SearchSpotIDs is compared unsorted, which is what tests its ascending order.
  std::vector<int64_t> want;
  for (const auto& s : full) want.push_back(s.ID);
  std::sort(want.begin(), want.end());
  auto ids = spots::SearchSpotIDs(query, f);
  // A failed ASSERT returns from this helper only; the calling test carries on with its next case.
  ASSERT_TRUE(ids) << query << ": " << ids.error().message;
  EXPECT_EQ(*ids, want) << "query: " << query;
}

class SpotSearchTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Inserted out of alphabetical order, so a result in ID order cannot pass for one in codename
    // order. The escaped bytes are the UTF-8 form of Ä.
    for (const Spot& s : {spotAt("Old Mill", "Industrial", "Visited", "Low"),
                          spotAt("Millbrook", "Hospital", "Unexplored", "High"),
                          spotAt("\xC3\x84rger Werk", "Military", "Researched", "Medium"),
                          spotAt("Zeche", "Industrial", "Visited", "High"),
                          spotAt("Bunker", "Military", "Demolished", "High")}) {
      ASSERT_TRUE(spots::CreateSpot(s));
    }
  }
};

TEST_F(SpotSearchTest, TextAndFilterTable) {
  struct Case {
    std::string query;
    SearchFilters filters;
    std::vector<std::string> want;
  };
  SearchFilters visited;
  visited.Status = "Visited";
  SearchFilters industrialHigh;
  industrialHigh.Category = "Industrial";
  industrialHigh.DangerLevel = "High";
  // Expected lists are in byte order of the codename: Ä starts with 0xC3 and so comes after Zeche.
  // In "mill OR bunker" only bunker may match as a prefix, so mill has to be a whole word and
  // Millbrook drops out, although "mill" alone finds it.
  const Case cases[] = {
      {"", {}, {"Bunker", "Millbrook", "Old Mill", "Zeche", "\xC3\x84rger Werk"}},
      {"mill", {}, {"Millbrook", "Old Mill"}},
      {"old mill", {}, {"Old Mill"}},
      {"MILL", {}, {"Millbrook", "Old Mill"}},
      {"Visited", {}, {"Old Mill", "Zeche"}},      // status is an indexed column
      {"mill", visited, {"Old Mill"}},             // text AND status filter
      {"arger", {}, {"\xC3\x84rger Werk"}},        // diacritics folded
      {"status:visited", {}, {"Old Mill", "Zeche"}},
      {"codename:indus", {}, {}},                  // column filter restricts
      {"mill OR bunker", {}, {"Bunker", "Old Mill"}},  // only the last word is a prefix
      {"", industrialHigh, {"Zeche"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = spots::SearchSpots(c.query, c.filters);
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(names(*got), c.want) << "query: " << c.query;
    expectSameIds(c.query, c.filters, *got);
  }
}

TEST_F(SpotSearchTest, EmptyQueryMatchesGetAllSpots) {
  auto all = spots::GetAllSpots();
  auto found = spots::SearchSpots("", {});
  ASSERT_TRUE(all && found);
  EXPECT_EQ(names(*found), names(*all));
  EXPECT_EQ((*found)[0].SubStatus, "Coordinates Only");
  EXPECT_FALSE((*found)[0].CreatedAt.isZero());
}

TEST_F(SpotSearchTest, QueriesFts5CannotParseFail) {
  // The three blanks show that only a truly empty text means "no text"; blanks still reach the
  // parser and fail.
  for (std::string q : {"mill*", "   ", "\"", "Old-Mill"}) {
    auto got = spots::SearchSpots(q, {});
    ASSERT_FALSE(got) << q;
    const auto& msg = got.error().message;
    EXPECT_EQ(msg.rfind("failed to search spots: ", 0), 0u) << q << ": " << msg;
    // Something must follow the prefix, so the cause of the failure is passed on to the caller.
    EXPECT_GT(msg.size(), std::string("failed to search spots: ").size()) << q;
    auto ids = spots::SearchSpotIDs(q, {});
    ASSERT_FALSE(ids) << q;
    EXPECT_EQ(ids.error().message, msg);
  }
}

// A text alone is answered from the text index without the join: the same IDs as the full
// search, other spots left out, filters still applied; also after writes.
void expectManyHitsAsTheFullSearch() {
  // Each name holds the word halle once case is folded, so "halle" hits all 2600. The hyphen
  // splits words, so "alpha" finds the 520 names of the last form.
  const char* prefixes[] = {"halle", "Halle", "\xC3\x84rger Halle", "beta Halle", "Alpha-Halle"};
  std::vector<Spot> many;
  for (int i = 0; i < 2600; ++i) {
    // 7919 shares no factor with 2600, so each number from 0 to 2599 comes up exactly once but
    // scrambled: i = 1 gives 119, i = 2 gives 238. ID order and codename order therefore differ.
    // Every third spot is Military, 867 in all.
    many.push_back(spotAt(fmt::format("{} {:04}", prefixes[i % 5], (i * 7919) % 2600),
                          i % 3 ? "Industrial" : "Military", "Visited", "Low"));
  }
  ASSERT_TRUE(spots::CreateSpots(many));
  SearchFilters military;
  military.Category = "Military";
  for (const auto& [query, filters] : std::vector<std::pair<std::string, SearchFilters>>{
           {"halle", {}}, {"hal", {}}, {"halle", military}, {"alpha", {}}, {"mill", {}}}) {
    auto full = spots::SearchSpots(query, filters);
    ASSERT_TRUE(full) << query << ": " << full.error().message;
    expectSameIds(query, filters, *full);
  }
  EXPECT_EQ(spots::SearchSpotIDs("halle", {})->size(), 2600u);
  // a renamed and a deleted spot leave the index's answer with the spots
  auto hits = spots::SearchSpots("halle", {});
  // The exact size also guarantees that the indexes 10 and 20 used below exist.
  ASSERT_TRUE(hits && hits->size() == 2600u);
  Spot renamed = (*hits)[10];
  renamed.Codename = "Kiosk am Hafen";
  ASSERT_TRUE(spots::UpdateSpot(renamed));
  ASSERT_TRUE(spots::DeleteSpot((*hits)[20].ID));
  auto after = spots::SearchSpots("halle", {});
  ASSERT_TRUE(after);
  // 2600 less the renamed and the deleted spot. A stale index entry for either would raise the
  // count.
  EXPECT_EQ(after->size(), 2598u);
  expectSameIds("halle", {}, *after);
  auto kiosk = spots::SearchSpots("kiosk", {});
  ASSERT_TRUE(kiosk);
  expectSameIds("kiosk", {}, *kiosk);
}

TEST_F(SpotSearchTest, ManyHitsKeepTheFullSearchsIds) { expectManyHitsAsTheFullSearch(); }

TEST_F(SpotSearchTest, ManyHitsKeepThemWithFarApartIdsToo) {
  // IDs that start far above the number of spots
  auto db = db::require();
  ASSERT_TRUE(db);
  // SQLite takes the next AUTOINCREMENT ID from this table, so new spots start at 40000001 while
  // the five from SetUp keep their low IDs. The old row goes first because the table has no unique
  // key on name and would otherwise hold two.
  ASSERT_TRUE((*db)->exec("DELETE FROM sqlite_sequence WHERE name = 'spots'; "
                          "INSERT INTO sqlite_sequence(name, seq) VALUES ('spots', 40000000)"));
  expectManyHitsAsTheFullSearch();
  auto ids = spots::SearchSpotIDs("halle", {});
  ASSERT_TRUE(ids);
  // Proves that the raised sequence took effect; otherwise this test would only repeat the
  // previous one.
  EXPECT_GT(*std::min_element(ids->begin(), ids->end()), 40000000);
}

TEST_F(SpotSearchTest, FilterValuesAreBoundNotSpliced) {
  SearchFilters f;
  // Pasted between quotes in the SQL, this would be true for every row. Bound as a value it is
  // just a status no spot has, so the result is empty and not an error.
  f.Status = "Visited' OR '1'='1";
  auto got = spots::SearchSpots("", f);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
}

class RadiusTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Both spots lie due north of 51.43, 6.88, where 0.01 degrees of latitude is about 1.11 km. A
    // radius of 1 km falls between the two.
    ASSERT_TRUE(spots::CreateSpot(spotAt("Near", "Other", "Visited", "Low", 51.438, 6.88)));  // ~0.89 km
    ASSERT_TRUE(spots::CreateSpot(spotAt("Far", "Other", "Visited", "Low", 51.44, 6.88)));    // ~1.11 km
  }
  static SearchFilters around(double lat, double lon, double radius) {
    SearchFilters f;
    f.CenterLat = lat;
    f.CenterLon = lon;
    f.RadiusKm = radius;
    return f;
  }
};

TEST_F(RadiusTest, DistanceFilterTable) {
  struct Case {
    SearchFilters f;
    std::vector<std::string> want;
  };
  // A case expecting both spots shows that the filter is off, since Far lies outside 1 km. The
  // last centre is a valid one far from either spot, so an active filter can also leave nothing.
  const Case cases[] = {
      {around(51.43, 6.88, 1), {"Near"}},
      {around(0, 6.88, 1), {"Far", "Near"}},      // centre latitude 0: no centre
      {around(51.43, 6.88, 0), {"Far", "Near"}},  // radius 0: no filter
      {around(51.43, 6.88, -5), {"Far", "Near"}},
      {around(10, 10, 1), {}},
  };
  for (const auto& c : cases) {
    auto got = spots::SearchSpots("", c.f);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(names(*got), c.want) << c.f.CenterLat << "," << c.f.CenterLon << " r=" << c.f.RadiusKm;
    expectSameIds("", c.f, *got);
  }
}

TEST_F(RadiusTest, WorksOnEncryptedCoordinatesAndFailsWhileLocked) {
  // The key is set after SetUp, so Near and Far are already stored in plain form and only Sealed
  // gets encrypted fields. The radius search below thus has to handle both kinds of row.
  crypto::setEncryptionKey(std::string(32, 'k'));
  crypto::setEncryptionEnabled(true);
  auto sealed = spots::CreateSpot(spotAt("Sealed", "Other", "Visited", "Low", 51.4381, 6.88));
  ASSERT_TRUE(sealed);
  auto got = spots::SearchSpots("", around(51.43, 6.88, 1));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(names(*got), (std::vector<std::string>{"Near", "Sealed"}));
  expectSameIds("", around(51.43, 6.88, 1), *got);

  // Encryption stays enabled with no key in memory, which is the locked state the errors below
  // report.
  crypto::clearEncryptionKey();
  // The distance needs the sealed coordinates: the ID search fails as the full one would.
  auto lockedIds = spots::SearchSpotIDs("", around(51.43, 6.88, 1));
  ASSERT_FALSE(lockedIds);
  EXPECT_EQ(lockedIds.error().message,
            fmt::format("failed to decrypt latitude for spot ID {}: database is locked (no encryption key in memory)",
                        *sealed));
  // Text and enumeration filters need no key: rows without sealed fields still come back.
  auto plain = spots::SearchSpots("near", {});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(names(*plain), (std::vector<std::string>{"Near"}));
  // The codename is stored readable, so the text still finds the row; opening it then fails at the
  // real name. The radius search above fails at the latitude instead, as it needs the coordinates
  // to pick its hits.
  auto locked = spots::SearchSpots("sealed", {});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message,
            fmt::format("failed to decrypt real name for spot ID {}: database is locked (no encryption key in memory)",
                        *sealed));
}

TEST(HaversineTest, KnownDistances) {
  // One degree along the equator. An earth radius of 6371 km gives about 111.195, just within the
  // tolerance, so even a slightly larger radius such as 6378 km would fail.
  EXPECT_NEAR(spots::haversineKm(0, 0, 0, 1), 111.19, 0.005);
  // Compared exactly: identical points must give zero, with no rounding residue.
  EXPECT_EQ(spots::haversineKm(51.43, 6.88, 51.43, 6.88), 0);
  EXPECT_NEAR(spots::haversineKm(51.43, 6.88, 51.438, 6.88), 0.89, 0.005);
  EXPECT_NEAR(spots::haversineKm(51.43, 6.88, 51.44, 6.88), 1.11, 0.005);
}

}  // namespace
}  // namespace quorvel
