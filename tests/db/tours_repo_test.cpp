/*
 * Checks tours and their ordered spot lists: dates in and out, list order, replacing members as
 * one unit, deletion and peer upsert. Most tests create rows through the fixture, set the member
 * list with UpdateTourSpots and read it back with GetTourByID, using plain SQL where a column must
 * be planted or seen raw. Spots have to exist before they can join a tour, because membership is
 * held by foreign keys. The database instance and the encryption state are shared by the whole
 * process.
 */
#include "db/tours_repo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

db::Database& conn() { return *db::instance(); }

// The helpers return values, and GoogleTest allows ASSERT macros only in functions returning void,
// so they report failures through EXPECT.
class ToursRepoTest : public testing::CatalogueTest {
 protected:
  // The values are chosen for the member test: the real name follows from the codename, and
  // "Archived" is set so that its absence from a tour's members can be noticed.
  int64_t spot(const std::string& codename) {
    Spot s = quorvel::testing::sampleSpot(codename);
    s.RealName = codename + " real";
    s.Latitude = 51.5;
    s.Longitude = 7.1;
    s.SubStatus = "Archived";
    auto id = spots::CreateSpot(s);
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }
  // Without a date the column receives an empty text, not NULL; tests that need NULL plant it with
  // SQL.
  int64_t tour(const std::string& title, const std::string& date = "") {
    auto id = tours::CreateTour(99, title, date, "desc");
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }
  // Keeps the order in which GetTourByID delivers the members, so comparing the result checks the
  // visit order too.
  std::vector<int64_t> memberIds(int64_t tourId) {
    auto t = tours::GetTourByID(tourId);
    EXPECT_TRUE(t && t->has_value());
    std::vector<int64_t> ids;
    for (const auto& s : (*t)->Spots) ids.push_back(s.ID);
    return ids;
  }
};

TEST_F(ToursRepoTest, CreateAndReadDates) {
  auto dated = tour("Ruhr", "2026-06-15");
  auto undated = tour("Sauerland", "");
  auto t = **tours::GetTourByID(dated);
  EXPECT_EQ(t.Title, "Ruhr");
  // A bare date comes back as midnight UTC in full RFC 3339 form, not as the text that was passed
  // in.
  EXPECT_EQ(t.PlannedDate, "2026-06-15T00:00:00Z");
  EXPECT_EQ(t.Description, "desc");
  EXPECT_FALSE(t.CreatedAt.isZero());
  EXPECT_EQ(t.UpdatedAt, t.CreatedAt);
  EXPECT_TRUE(t.Spots.empty());
  // A tour without members leaves the key out of its JSON altogether instead of writing an empty
  // array.
  EXPECT_FALSE(nlohmann::json(t).contains("spots"));

  EXPECT_EQ((*tours::GetTourByID(undated))->PlannedDate, "");
  EXPECT_EQ((*conn().queryRow("SELECT typeof(planned_date) FROM tours WHERE id = ?", {undated}))->text(0), "text");

  // NULL columns: date and description empty, updated_at = created_at.
  ASSERT_TRUE(conn().run(
      "UPDATE tours SET planned_date = NULL, description = NULL, created_at = '2026-01-02 03:04:05', "
      "updated_at = NULL WHERE id = ?",
      {undated}));
  auto n = **tours::GetTourByID(undated);
  EXPECT_EQ(n.PlannedDate, "");
  EXPECT_EQ(n.Description, "");
  EXPECT_EQ(n.CreatedAt.rfc3339(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(n.UpdatedAt.rfc3339(), "2026-01-02T03:04:05Z");

  EXPECT_FALSE(tours::GetTourByID(4242)->has_value());
}

TEST_F(ToursRepoTest, GetAllToursOrder) {
  EXPECT_TRUE(tours::GetAllTours()->empty());
  auto late = tour("late", "2026-09-01");
  auto older = tour("older same day", "2026-06-15");
  auto newer = tour("newer same day", "2026-06-15");
  auto empty = tour("empty date", "");
  auto null = tour("no date");
  ASSERT_TRUE(conn().run("UPDATE tours SET planned_date = NULL WHERE id = ?", {null}));
  // Creation times are planted because tours made within the same second would tie, and the order
  // of the two on the same day would be left to chance.
  ASSERT_TRUE(conn().run("UPDATE tours SET created_at = '2026-01-01 00:00:00' WHERE id = ?", {older}));
  ASSERT_TRUE(conn().run("UPDATE tours SET created_at = '2026-02-01 00:00:00' WHERE id = ?", {newer}));

  auto all = tours::GetAllTours();
  ASSERT_TRUE(all) << all.error().message;
  std::vector<int64_t> ids;
  for (const auto& t : *all) {
    ids.push_back(t.ID);
    EXPECT_TRUE(t.Spots.empty());
  }
  // Ascending by planned date, with NULL ahead of the empty text and both ahead of real dates. On
  // the same day the later creation comes first, so February precedes January.
  EXPECT_EQ(ids, (std::vector<int64_t>{null, empty, newer, older, late}));
}

TEST_F(ToursRepoTest, MembershipIsReplacedInOrder) {
  auto t = tour("Ruhr");
  auto s7 = spot("seven"), s3 = spot("three"), s9 = spot("nine");
  ASSERT_TRUE(tours::UpdateTourSpots(t, {s7, s3, s9}));
  EXPECT_EQ(memberIds(t), (std::vector<int64_t>{s7, s3, s9}));
  auto orders = *conn().query("SELECT spot_id, visit_order FROM tour_spots WHERE tour_id = ? ORDER BY visit_order", {t});
  ASSERT_EQ(orders.size(), 3u);
  // Visit order counts from 1, and each replacement numbers the list anew.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(orders[i].int64(1), static_cast<int64_t>(i + 1));

  // The spots were created as seven, three, nine, so the first list also matched the order of
  // their IDs. This reversed pair shows that the given order counts.
  ASSERT_TRUE(tours::UpdateTourSpots(t, {s3, s7}));
  EXPECT_EQ(memberIds(t), (std::vector<int64_t>{s3, s7}));
  ASSERT_TRUE(tours::UpdateTourSpots(t, {}));
  EXPECT_TRUE(memberIds(t).empty());
}

TEST_F(ToursRepoTest, CountsMembersPerTour) {
  EXPECT_TRUE(tours::CountTourSpots()->empty());
  auto full = tour("full"), single = tour("single");
  tour("without members");  // has no entry
  auto a = spot("a"), b = spot("b"), c = spot("c");
  ASSERT_TRUE(tours::UpdateTourSpots(full, {c, a, b}));
  ASSERT_TRUE(tours::UpdateTourSpots(single, {a}));
  EXPECT_EQ(*tours::CountTourSpots(), (std::map<int64_t, int64_t>{{full, 3}, {single, 1}}));

  // A deleted spot leaves every tour it was in.
  ASSERT_TRUE(spots::DeleteSpot(a));
  // The tour "single" lost its last member and so drops out of the map instead of showing 0;
  // "full" goes from 3 to 2.
  EXPECT_EQ(*tours::CountTourSpots(), (std::map<int64_t, int64_t>{{full, 2}}));
}

TEST_F(ToursRepoTest, FailedReplacementKeepsThePreviousList) {
  auto t = tour("Ruhr");
  auto a = spot("a"), b = spot("b");
  ASSERT_TRUE(tours::UpdateTourSpots(t, {a, b}));

  // Spot b is accepted at position 1 before 999 fails at position 2. The rollback must undo that
  // insert and the removal of the old list, leaving a and b.
  auto missing = tours::UpdateTourSpots(t, {b, 999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to insert tour spot (spot ID: 999, order: 2): FOREIGN KEY constraint failed");
  EXPECT_EQ(memberIds(t), (std::vector<int64_t>{a, b}));

  // The same spot twice in one tour breaks a unique constraint, again at the second position.
  auto twice = tours::UpdateTourSpots(t, {b, b});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message.rfind(fmt::format("failed to insert tour spot (spot ID: {}, order: 2): UNIQUE", b), 0),
            0u)
      << twice.error().message;
  EXPECT_EQ(memberIds(t), (std::vector<int64_t>{a, b}));

  // An unknown tour is noticed only through the foreign key of the first insert, so the message
  // names the spot and not the tour.
  auto noTour = tours::UpdateTourSpots(4242, {a});
  ASSERT_FALSE(noTour);
  EXPECT_EQ(noTour.error().message,
            fmt::format("failed to insert tour spot (spot ID: {}, order: 1): FOREIGN KEY constraint failed", a));

  // The connection is usable again after the rollbacks.
  ASSERT_TRUE(tours::UpdateTourSpots(t, {b}));
  EXPECT_EQ(memberIds(t), (std::vector<int64_t>{b}));
}

TEST_F(ToursRepoTest, MembersAreDecodedWithoutResearchStage) {
  crypto::setEncryptionKey(std::string(32, 'k'));
  crypto::setEncryptionEnabled(true);
  auto t = tour("Ruhr");
  auto a = spot("a");
  ASSERT_TRUE(tours::UpdateTourSpots(t, {a}));
  auto got = **tours::GetTourByID(t);
  ASSERT_EQ(got.Spots.size(), 1u);
  const Spot& m = got.Spots[0];
  EXPECT_EQ(m.RealName, "a real");
  EXPECT_EQ(m.Latitude, 51.5);
  EXPECT_EQ(m.Longitude, 7.1);
  // Members are read with fewer fields than a full spot: the stored "Archived" is not carried
  // over. Such a member must not be written back as if it were complete.
  EXPECT_EQ(m.SubStatus, "");
  EXPECT_EQ(m.OwnerInfo, "");
  EXPECT_FALSE(m.CreatedAt.isZero());
  EXPECT_TRUE(nlohmann::json(got).contains("spots"));

  // Only the key goes; the encryption flag stays on. Sealed member fields then fail with the same
  // locked message as in the spot store.
  crypto::clearEncryptionKey();
  auto locked = tours::GetTourByID(t);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message,
            fmt::format("failed to decrypt real name for spot ID {}: database is locked (no encryption key in memory)", a));
  // Listing tours still works without a key, as it does not open the members' sealed fields.
  auto all = tours::GetAllTours();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ToursRepoTest, UpdateAndDelete) {
  auto t = tour("Ruhr", "2026-06-15");
  auto a = spot("a");
  ASSERT_TRUE(tours::UpdateTourSpots(t, {a}));
  // Backdated so that the update's new stamp differs from the creation time even if both fall
  // within one second.
  ASSERT_TRUE(conn().run("UPDATE tours SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'"));
  ASSERT_TRUE(tours::UpdateTour(t, "Ruhr 2", "", "neu"));
  auto got = **tours::GetTourByID(t);
  EXPECT_EQ(got.Title, "Ruhr 2");
  EXPECT_EQ(got.PlannedDate, "");
  EXPECT_EQ(got.Description, "neu");
  EXPECT_EQ(got.CreatedAt.rfc3339(), "2020-01-01T00:00:00Z");
  EXPECT_NE(got.UpdatedAt, got.CreatedAt);
  EXPECT_EQ(got.Spots.size(), 1u);
  // Updating an unknown tour succeeds without effect, whereas deleting one is an error and leaves
  // no tombstone.
  EXPECT_TRUE(tours::UpdateTour(4242, "x", "", ""));

  auto missing = tours::DeleteTour(4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no tour found with ID 4242 to delete");
  EXPECT_EQ((*conn().queryRow("SELECT COUNT(*) FROM tombstones"))->int64(0), 0);

  ASSERT_TRUE(tours::DeleteTour(t));
  EXPECT_FALSE(tours::GetTourByID(t)->has_value());
  // Deleting a tour removes its membership rows but not the spots themselves, and so leaves a
  // tombstone for the tour alone.
  EXPECT_TRUE(spots::GetSpotByID(a)->has_value());
  EXPECT_EQ((*conn().queryRow("SELECT COUNT(*) FROM tour_spots"))->int64(0), 0);
  auto tomb = *conn().query("SELECT record_type, record_id FROM tombstones");
  ASSERT_EQ(tomb.size(), 1u);
  EXPECT_EQ(tomb[0].text(0), "tour");
  EXPECT_EQ(tomb[0].int64(1), t);
}

TEST_F(ToursRepoTest, SyncUpsertKeepsCreatedAtAndMembers) {
  auto t = tour("Ruhr", "2026-06-15");
  auto a = spot("a");
  ASSERT_TRUE(tours::UpdateTourSpots(t, {a}));
  auto before = **tours::GetTourByID(t);

  Tour peer;
  peer.ID = t;
  peer.Title = "Peer title";
  peer.PlannedDate = "2026-07-01";
  // The same peer record is used twice: for the existing tour this creation time is ignored, for
  // the new ID 300 it is stored.
  peer.CreatedAt = *timestamp::parseStoreText("2001-01-01T00:00:00Z");
  peer.UpdatedAt = *timestamp::parseStoreText("2030-05-06T07:08:09Z");
  ASSERT_TRUE(tours::SyncUpsertTour(peer));
  auto after = **tours::GetTourByID(t);
  EXPECT_EQ(after.Title, "Peer title");
  EXPECT_EQ(after.PlannedDate, "2026-07-01T00:00:00Z");
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.UpdatedAt.rfc3339(), "2030-05-06T07:08:09Z");
  // The peer object carries no spots, yet the member stays: an upsert writes the tour's own
  // columns and leaves its list alone.
  ASSERT_EQ(after.Spots.size(), 1u);

  peer.ID = 300;
  // Five hours behind UTC, so 07:08:09 has to be stored as 12:08:09 UTC.
  peer.UpdatedAt = *timestamp::parseStoreText("2030-05-06T07:08:09-05:00");
  ASSERT_TRUE(tours::SyncUpsertTour(peer));
  auto inserted = **tours::GetTourByID(300);
  EXPECT_EQ(inserted.CreatedAt.rfc3339(), "2001-01-01T00:00:00Z");
  EXPECT_EQ(inserted.UpdatedAt.rfc3339(), "2030-05-06T12:08:09Z");  // same instant
  EXPECT_TRUE(inserted.Spots.empty());
}

}  // namespace
}  // namespace quorvel
