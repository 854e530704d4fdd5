/*
 * Checks the spot functions end to end: what goes in through create, update or peer upsert must
 * come back through lookup and list, and must lie in the table in the expected raw form. Tests
 * therefore work from both sides, reading columns with plain SQL after a write, or planting column
 * values with SQL before a read. The database instance, the encryption key and flag, and the TZ
 * variable are process-wide, so each step sees what earlier steps left there. The fixture supplies
 * the instance; a test that needs sealed values installs a key before it writes.
 */
#include "db/spots_repo.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/media_repo.h"
#include "db/tours_repo.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

using testing::CatalogueTest;

// Only the coordinates replace the sample's values, so tests compare the other fields with the
// input object. Two tests also rely on the sample's real name being "Zeche Nord".
Spot makeSpot(std::string codename, double lat = 51.43, double lon = 6.88) {
  Spot s = quorvel::testing::sampleSpot(std::move(codename));
  s.Latitude = lat;
  s.Longitude = lon;
  return s;
}

// Dereferences the current instance unchecked and looks it up afresh on each call. It must not be
// called once setInstance(nullptr) has run.
db::Database& conn() { return *db::instance(); }

// Unwraps both the query result and the row without a check. That suits an aggregate such as
// COUNT(*), which yields one row even for an empty table.
int64_t count(std::string_view sql) { return (*conn().queryRow(sql))->int64(0); }

// Builds a 32-byte key from one repeated character, so a different fill gives a different key: 'a'
// and 'b' stand for two keys in the wrong-key test.
std::string installKey(char fill = 'k') {
  std::string key(32, fill);
  crypto::setEncryptionKey(key);
  crypto::setEncryptionEnabled(true);
  return key;
}

class SpotsRepoTest : public CatalogueTest {};

// Changes the time zone of the whole process for one scope and puts the former state back on exit,
// so that later tests don't run under the altered clock.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The text is copied before setenv runs, since the pointer from getenv may no longer be valid
    // once the variable is changed.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new TZ value; localtime_r, for one, need not look at the
    // variable again by itself.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again rather than set to "".
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set on entry.
  std::optional<std::string> old_;
};

TEST_F(SpotsRepoTest, CreateAndReadBackEveryField) {
  Spot in = makeSpot("Alpha");
  in.ID = 777;  // ignored on create
  in.SubStatus = "In Research";
  auto id = spots::CreateSpot(in);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_NE(*id, 777);
  // The caller's object keeps its 777; the id of the new row is handed back as the result.
  EXPECT_EQ(in.ID, 777);

  auto got = spots::GetSpotByID(*id);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  const Spot& s = **got;
  EXPECT_EQ(s.ID, *id);
  EXPECT_EQ(s.Codename, "Alpha");
  EXPECT_EQ(s.RealName, in.RealName);
  // Exact comparison is fine for coordinates, as a REAL column holds the same 8-byte double that
  // was written.
  EXPECT_EQ(s.Latitude, in.Latitude);
  EXPECT_EQ(s.Longitude, in.Longitude);
  EXPECT_EQ(s.Category, "Industrial");
  EXPECT_EQ(s.Status, "Unexplored");
  EXPECT_EQ(s.DangerLevel, "Low");
  EXPECT_EQ(s.Accessibility, "Open");
  EXPECT_EQ(s.NotesMarkdown, in.NotesMarkdown);
  EXPECT_EQ(s.HistoryChronicle, in.HistoryChronicle);
  EXPECT_EQ(s.SubStatus, "In Research");
  EXPECT_EQ(s.OwnerInfo, in.OwnerInfo);
  EXPECT_EQ(s.CadastralID, in.CadastralID);
  EXPECT_FALSE(s.CreatedAt.isZero());
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  // Stored plain while encryption is off; coordinates as REAL.
  auto raw = *conn().queryRow("SELECT real_name, typeof(latitude) FROM spots WHERE id = ?", {*id});
  EXPECT_EQ(raw->text(0), "Zeche Nord");
  EXPECT_EQ(raw->text(1), "real");
}

// The default has to come from two places: the write fills it into the column, and the read
// supplies it for a NULL. Lookup and list are both checked for the NULL case.
TEST_F(SpotsRepoTest, SubStatusDefaultsOnWriteAndOnRead) {
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  EXPECT_EQ((*conn().queryRow("SELECT sub_status FROM spots WHERE id = ?", {*id}))->text(0), "Coordinates Only");

  // A row from before the column existed.
  ASSERT_TRUE(conn().run("UPDATE spots SET sub_status = NULL WHERE id = ?", {*id}));
  EXPECT_EQ((*spots::GetSpotByID(*id))->SubStatus, "Coordinates Only");
  EXPECT_EQ((*spots::GetAllSpots())[0].SubStatus, "Coordinates Only");
}

TEST_F(SpotsRepoTest, MissingRowsAndEmptyTable) {
  auto none = spots::GetSpotByID(4242);
  // A missing row is a successful result holding no spot, so callers have to test two levels: the
  // result first, then the optional inside.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  // Updating a missing ID is no error and changes nothing.
  Spot ghost = makeSpot("Ghost");
  ghost.ID = 4242;
  EXPECT_TRUE(spots::UpdateSpot(ghost));
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 0);

  // Unlike an update, deleting an unknown ID is an error, and it must not leave a tombstone for a
  // record that never existed here.
  auto del = spots::DeleteSpot(4242);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, "no spot found with ID 4242 to delete");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones"), 0);
}

// Names sort by their bytes, not by language rules: 'A' is 0x41, 'a' 0x61, 'b' 0x62, and the first
// byte of the UTF-8 umlaut is 0xC3, which puts that name last.
TEST_F(SpotsRepoTest, ListsInBinaryCodenameOrder) {
  for (const char* name : {"beta", "Alpha", "\xC3\x84rger", "alpha"}) ASSERT_TRUE(spots::CreateSpot(makeSpot(name)));
  auto all = spots::GetAllSpots();
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> names;
  for (const auto& s : *all) names.push_back(s.Codename);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "\xC3\x84rger"}));
}

TEST_F(SpotsRepoTest, UpdateReplacesFieldsAndKeepsCreatedAt) {
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  // Both stamps are moved into the past, because an update within the same second as the insert
  // could otherwise not be told from no update at all.
  ASSERT_TRUE(conn().run("UPDATE spots SET created_at = '2020-01-02 03:04:05', updated_at = '2020-01-02 03:04:05'"));
  Spot s = makeSpot("Beta", 50.5, 7.25);
  s.ID = *id;
  s.Status = "Visited";
  // Two empty strings with different outcomes: an empty sub-status is replaced by the default,
  // while an empty owner text is stored as it is and clears the old one.
  s.SubStatus = "";
  s.OwnerInfo = "";
  ASSERT_TRUE(spots::UpdateSpot(s));
  auto got = **spots::GetSpotByID(*id);
  EXPECT_EQ(got.Codename, "Beta");
  EXPECT_EQ(got.Latitude, 50.5);
  EXPECT_EQ(got.Status, "Visited");
  EXPECT_EQ(got.SubStatus, "Coordinates Only");
  EXPECT_EQ(got.OwnerInfo, "");
  EXPECT_EQ(got.CreatedAt.rfc3339(), "2020-01-02T03:04:05Z");
  EXPECT_NE(got.UpdatedAt.rfc3339(), "2020-01-02T03:04:05Z");
}

TEST_F(SpotsRepoTest, EnumerationOutsideItsListFailsTheWrite) {
  Spot bad = makeSpot("Alpha");
  bad.Category = "";
  auto created = spots::CreateSpot(bad);
  ASSERT_FALSE(created);
  // rfind with start position 0 can match only at the beginning, so this compares the prefix and
  // leaves open what SQLite adds after it.
  EXPECT_EQ(created.error().message.rfind("failed to insert spot: CHECK constraint failed", 0), 0u)
      << created.error().message;

  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  Spot upd = makeSpot("Alpha");
  upd.ID = *id;
  // The category was refused on insert; here the update path is refused for a sub-status outside
  // its list.
  upd.SubStatus = "Done";
  auto updated = spots::UpdateSpot(upd);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message.rfind("failed to update spot: CHECK constraint failed", 0), 0u)
      << updated.error().message;
}

TEST_F(SpotsRepoTest, NullPlainColumnFailsTheRowScan) {
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  // The NULL gets past the column's CHECK because SQL treats a constraint that evaluates to NULL
  // as satisfied. So the failure appears only on reading.
  ASSERT_TRUE(conn().run("UPDATE spots SET category = NULL"));
  // Column indexes count from 0, so 5 is the sixth column of the select. List and lookup share
  // this cause and differ only in the prefix before it.
  const std::string cause = "sql: Scan error on column index 5, name \"category\": converting NULL to string is unsupported";
  auto all = spots::GetAllSpots();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "failed to scan spot row: " + cause);
  auto one = spots::GetSpotByID(*id);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "failed to scan spot: " + cause);
}

// The spot gets a row in each of four dependent tables, and a second spot shares its tour, to show
// that the delete takes all of the first spot's rows and nothing of the second's.
TEST_F(SpotsRepoTest, DeleteCascadesAndLeavesOneTombstone) {
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  auto other = spots::CreateSpot(makeSpot("Beta"));
  ASSERT_TRUE(id && other);
  auto tour = tours::CreateTour(0, "Ruhr", "2026-06-15", "");
  ASSERT_TRUE(tour);
  ASSERT_TRUE(tours::UpdateTourSpots(*tour, {*id, *other}));
  ASSERT_TRUE(media::AddMedia(Media{0, *id, "media/1/x.jpg", "Image"}));
  ASSERT_TRUE(conn().run(
      "INSERT INTO spot_sources (spot_id, source_type, source_title, findings_summary) VALUES (?, 'Book', 't', 'f')",
      {*id}));
  ASSERT_TRUE(conn().run(
      "INSERT INTO spot_waypoints (spot_id, wp_type, latitude, longitude) VALUES (?, 'Parking', 51.0, 6.0)", {*id}));

  ASSERT_TRUE(spots::DeleteSpot(*id));

  EXPECT_FALSE(spots::GetSpotByID(*id)->has_value());
  for (const char* table : {"tour_spots", "media", "spot_sources", "spot_waypoints"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE spot_id = {}", table, *id)), 0) << table;
  }
  auto members = (*tours::GetTourByID(*tour))->Spots;
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].ID, *other);
  auto tomb = *conn().query("SELECT record_type, record_id, deleted_at FROM tombstones");
  // One entry for the spot alone; the dependent rows that went with it leave no tombstones of
  // their own.
  ASSERT_EQ(tomb.size(), 1u);
  EXPECT_EQ(tomb[0].text(0), "spot");
  EXPECT_EQ(tomb[0].int64(1), *id);
  // The full-text entry went with the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots_fts WHERE spots_fts MATCH 'Alpha'"), 0);
}

// Peer records keep the ID and the stamps they arrive with. The first call inserts, the second
// meets an existing row and updates it in place.
TEST_F(SpotsRepoTest, SyncUpsertInsertsUnderPeerIdAndKeepsCreatedAt) {
  Spot peer = makeSpot("Peer");
  peer.ID = 500;
  peer.CreatedAt = *timestamp::parseStoreText("2025-01-01T10:00:00Z");
  peer.UpdatedAt = *timestamp::parseStoreText("2025-02-01T10:00:00Z");
  ASSERT_TRUE(spots::SyncUpsertSpot(peer));
  auto got = **spots::GetSpotByID(500);
  EXPECT_EQ(got.Codename, "Peer");
  EXPECT_EQ(got.CreatedAt.rfc3339(), "2025-01-01T10:00:00Z");
  EXPECT_EQ(got.UpdatedAt.rfc3339(), "2025-02-01T10:00:00Z");

  peer.Codename = "Peer 2";
  // A differing creation time for a row that already exists must be ignored: the stored 2025-01-01
  // stays, while the peer's update time is taken over.
  peer.CreatedAt = *timestamp::parseStoreText("2030-01-01T00:00:00Z");
  peer.UpdatedAt = *timestamp::parseStoreText("2025-03-01T08:09:10Z");
  ASSERT_TRUE(spots::SyncUpsertSpot(peer));
  got = **spots::GetSpotByID(500);
  EXPECT_EQ(got.Codename, "Peer 2");
  EXPECT_EQ(got.CreatedAt.rfc3339(), "2025-01-01T10:00:00Z");
  EXPECT_EQ(got.UpdatedAt.rfc3339(), "2025-03-01T08:09:10Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM spots"), 1);

  // A zone offset keeps the instant: stored as UTC, since zone-less texts read as UTC.
  peer.UpdatedAt = *timestamp::parseStoreText("2025-04-01T10:00:00+02:00");
  ASSERT_TRUE(spots::SyncUpsertSpot(peer));
  // 10:00 at two hours ahead of UTC is 08:00 UTC. The raw text is checked because a dropped offset
  // would later be read as 10:00 UTC.
  EXPECT_EQ((*conn().queryRow("SELECT updated_at FROM spots WHERE id = 500"))->text(0), "2025-04-01T08:00:00Z");
  EXPECT_EQ((*spots::GetSpotByID(500))->UpdatedAt, peer.UpdatedAt);

  // Zero timestamps become "now" (in UTC, like CURRENT_TIMESTAMP); later IDs continue
  // above the peer's.
  Spot fresh = makeSpot("Fresh");
  fresh.ID = 501;
  const Timestamp before = Timestamp::nowUTC();
  {
    // POSIX TZ strings count the offset westwards, so "XYZ-3" lies east of UTC. A stamp written in
    // local time would be 10800 seconds ahead and miss the upper bound below.
    ScopedTZ tz("XYZ-3");  // a local clock three hours ahead of UTC
    ASSERT_TRUE(spots::SyncUpsertSpot(fresh));
  }
  auto created = (*spots::GetSpotByID(501))->CreatedAt;
  // One second of slack on either side absorbs stamps cut to whole seconds and a clock that ticks
  // between the calls.
  EXPECT_GE(created.seconds, before.seconds - 1);
  EXPECT_LE(created.seconds, Timestamp::nowUTC().seconds + 1);
  EXPECT_GT(*spots::CreateSpot(makeSpot("Next")), 501);
}

TEST(ParseTimestampTest, Forms) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339, or nullptr for the zero time with a warning
  };
  // A text must match a form completely: a time without seconds is refused, and so is 30 February,
  // although its layout is right. Offsets are kept as written, not converted to UTC.
  const Case cases[] = {
      {"2026-03-15T09:30:12Z", "2026-03-15T09:30:12Z"},
      {"2026-03-15T09:30:12.123456789Z", "2026-03-15T09:30:12.123456789Z"},
      {"2026-03-15T09:30:12+02:00", "2026-03-15T09:30:12+02:00"},
      {"2026-03-15 09:30:12", "2026-03-15T09:30:12Z"},
      {"2026-03-15T09:30:12", "2026-03-15T09:30:12Z"},
      {"2026-03-15 09:30:12.5", "2026-03-15T09:30:12.5Z"},
      {"2026-03-15 09:30:12+01:00", "2026-03-15T09:30:12+01:00"},
      {"2026-03-15", "2026-03-15T00:00:00Z"},
      {"15.03.2026", nullptr},
      {"2026-03-15 09:30", nullptr},
      {"2026-02-30", nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a warning from one text cannot satisfy or spoil the
    // check of the next.
    testing::LogCapture logs;
    Timestamp t = spots::ParseTimestamp(c.text);
    if (c.want) {
      EXPECT_EQ(t.rfc3339(), c.want) << c.text;
      EXPECT_TRUE(logs.lines().empty()) << c.text;
    } else {
      EXPECT_TRUE(t.isZero()) << c.text;
      EXPECT_TRUE(logs.contains("[DB] failed to parse timestamp")) << c.text;
      EXPECT_TRUE(logs.contains(c.text)) << c.text;
    }
  }
  testing::LogCapture logs;
  // An empty text also gives the zero time, but silently, unlike a text that cannot be parsed.
  EXPECT_TRUE(spots::ParseTimestamp("").isZero());
  EXPECT_TRUE(logs.lines().empty());
}

// Column texts pass the database layer's reading first, then ParseTimestamp.
TEST_F(SpotsRepoTest, StoredTimestampTextsAsRead) {
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  struct Case {
    const char* stored;
    const char* want;  // nullptr: zero time with a warning
  };
  // Compare "2026-03-15 09:30" with the parser test: ParseTimestamp alone refuses it, yet as a
  // column value it is accepted, since the database layer has already turned it into a full time.
  const Case cases[] = {
      {"2026-03-15 09:30:12", "2026-03-15T09:30:12Z"},
      {"2026-03-15 09:30:12.25", "2026-03-15T09:30:12.25Z"},
      {"2026-03-15T09:30:12+02:00", "2026-03-15T09:30:12+02:00"},
      {"2026-03-15 09:30", "2026-03-15T09:30:00Z"},  // read as a time by the column conversion
      {"2026-03-15", "2026-03-15T00:00:00Z"},
      {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    // The same text goes into both columns, so the creation time can be checked through the lookup
    // and the update time through the list.
    ASSERT_TRUE(conn().run("UPDATE spots SET created_at = ?, updated_at = ?", {c.stored, c.stored}));
    testing::LogCapture logs;
    auto one = **spots::GetSpotByID(*id);
    auto listed = (*spots::GetAllSpots())[0];
    if (c.want) {
      EXPECT_EQ(one.CreatedAt.rfc3339(), c.want) << c.stored;
      EXPECT_EQ(listed.UpdatedAt.rfc3339(), c.want) << c.stored;
    } else {
      EXPECT_TRUE(one.CreatedAt.isZero() && listed.UpdatedAt.isZero()) << c.stored;
      EXPECT_TRUE(logs.contains("[DB] failed to parse timestamp")) << c.stored;
    }
  }
}

TEST_F(SpotsRepoTest, EncryptedSpotIsStoredSealedAndReadsBack) {
  installKey();
  // Seven decimals and a tiny negative value show whether sealing keeps full precision; with six
  // decimals the longitude would come back as zero.
  Spot in = makeSpot("Alpha", 51.4300001, -0.0000001);
  in.NotesMarkdown = "";  // an empty text is sealed like any other
  auto id = spots::CreateSpot(in);
  ASSERT_TRUE(id) << id.error().message;

  auto raw = *conn().queryRow(
      "SELECT real_name, notes_markdown, history_chronicle, owner_info, cadastral_id, latitude, longitude, codename, "
      "sub_status FROM spots WHERE id = ?",
      {*id});
  // The first seven selected columns are the sealed ones, coordinates included. Codename and
  // sub-status, at 7 and 8, stay readable.
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(raw->text(i)->starts_with("_ENC_:")) << i << ": " << *raw->text(i);
  // Sealing nothing still yields text: 6 characters for the "_ENC_:" prefix and 40 more, so an
  // empty note is not stored as an empty column.
  EXPECT_EQ(raw->text(1)->size(), 46u);
  EXPECT_EQ(raw->text(7), "Alpha");
  EXPECT_EQ(raw->text(8), "Coordinates Only");

  auto got = **spots::GetSpotByID(*id);
  EXPECT_EQ(got.RealName, in.RealName);
  EXPECT_EQ(got.NotesMarkdown, "");
  EXPECT_EQ(got.HistoryChronicle, in.HistoryChronicle);
  EXPECT_EQ(got.OwnerInfo, in.OwnerInfo);
  EXPECT_EQ(got.CadastralID, in.CadastralID);
  EXPECT_EQ(got.Latitude, in.Latitude);
  EXPECT_EQ(got.Longitude, in.Longitude);
  EXPECT_EQ((*spots::GetAllSpots())[0].RealName, in.RealName);

  // SyncUpsert and Update seal too.
  Spot upd = in;
  upd.ID = *id;
  upd.OwnerInfo = "Neu";
  ASSERT_TRUE(spots::UpdateSpot(upd));
  EXPECT_TRUE((*conn().queryRow("SELECT owner_info FROM spots"))->text(0)->starts_with("_ENC_:"));
  EXPECT_EQ((*spots::GetSpotByID(*id))->OwnerInfo, "Neu");
}

TEST_F(SpotsRepoTest, LockedReadsFailWithTheKeyMissingMessage) {
  installKey();
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  // Locking takes both steps: the key leaves memory, and the flag goes off, so that the write
  // further down is stored plain.
  crypto::clearEncryptionKey();
  crypto::setEncryptionEnabled(false);
  const std::string locked = "database is locked (no encryption key in memory)";

  auto one = spots::GetSpotByID(*id);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "failed to decrypt real name: " + locked);
  auto all = spots::GetAllSpots();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, fmt::format("failed to decrypt real name for spot ID {}: {}", *id, locked));

  // The first encrypted field names the failure; a NULL needs no key.
  ASSERT_TRUE(conn().run("UPDATE spots SET real_name = NULL, notes_markdown = 'plain', history_chronicle = NULL"));
  EXPECT_EQ(spots::GetSpotByID(*id).error().message, "failed to decrypt owner info: " + locked);
  ASSERT_TRUE(conn().run("UPDATE spots SET owner_info = NULL, cadastral_id = NULL"));
  // Coordinates are reached after the text fields. The wording differs by path: the lookup says
  // "latitude coordinate", the list says "latitude" and adds the spot ID.
  EXPECT_EQ(spots::GetSpotByID(*id).error().message, "failed to decrypt latitude coordinate: " + locked);
  EXPECT_EQ(spots::GetAllSpots().error().message,
            fmt::format("failed to decrypt latitude for spot ID {}: {}", *id, locked));

  // Writes while locked stay plain.
  auto plainId = spots::CreateSpot(makeSpot("Beta"));
  ASSERT_TRUE(plainId);
  EXPECT_EQ((*conn().queryRow("SELECT real_name FROM spots WHERE id = ?", {*plainId}))->text(0), "Zeche Nord");
  EXPECT_EQ((*spots::GetSpotByID(*plainId))->RealName, "Zeche Nord");
}

TEST_F(SpotsRepoTest, ValueSealedUnderAnotherKeyFailsToDecrypt) {
  installKey('a');
  auto id = spots::CreateSpot(makeSpot("Alpha"));
  ASSERT_TRUE(id);
  installKey('b');
  auto got = spots::GetSpotByID(*id);
  ASSERT_FALSE(got);
  // A key is present but does not fit, so the message differs from the locked one. Only the prefix
  // is compared, leaving the cause after it open.
  EXPECT_EQ(got.error().message.rfind("failed to decrypt real name: decryption failed: ", 0), 0u)
      << got.error().message;
}

TEST_F(SpotsRepoTest, StoresWithoutHandleRefuse) {
  // From here on every function of the three stores has to report the missing instance instead of
  // dereferencing it, even when given an empty Tour or Media.
  db::setInstance(nullptr);
  const std::string msg = "database instance is not initialized";
  EXPECT_EQ(spots::CreateSpot(makeSpot("A")).error().message, msg);
  EXPECT_EQ(spots::GetSpotByID(1).error().message, msg);
  EXPECT_EQ(spots::GetAllSpots().error().message, msg);
  EXPECT_EQ(spots::UpdateSpot(makeSpot("A")).error().message, msg);
  EXPECT_EQ(spots::DeleteSpot(1).error().message, msg);
  EXPECT_EQ(spots::SyncUpsertSpot(makeSpot("A")).error().message, msg);
  EXPECT_EQ(spots::SearchSpots("a", {}).error().message, msg);
  EXPECT_EQ(tours::CreateTour(0, "t", "", "").error().message, msg);
  EXPECT_EQ(tours::GetTourByID(1).error().message, msg);
  EXPECT_EQ(tours::GetAllTours().error().message, msg);
  EXPECT_EQ(tours::UpdateTour(1, "t", "", "").error().message, msg);
  EXPECT_EQ(tours::UpdateTourSpots(1, {}).error().message, msg);
  EXPECT_EQ(tours::DeleteTour(1).error().message, msg);
  EXPECT_EQ(tours::SyncUpsertTour(Tour{}).error().message, msg);
  EXPECT_EQ(media::AddMedia(Media{}).error().message, msg);
  EXPECT_EQ(media::GetMediaForSpot(1).error().message, msg);
  EXPECT_EQ(media::DeleteMedia(1).error().message, msg);
}

}  // namespace
}  // namespace quorvel
