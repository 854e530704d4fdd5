/*
 * Checks how spot sources and waypoints are stored and read back, with encryption off, on, or set
 * up with an unusable key. Writes mostly go through the service and are then inspected twice: as
 * raw rows by SQL, to see what is really stored, and through the list calls, to see what a caller
 * gets. The reverse path plants rows by SQL and lets the service decode them. The open database
 * and the encryption key are global state, so a test sets them up before the calls that depend on
 * them, and changing the key halfway affects rows already stored.
 */
#include "services/recherche_service.h"

#include <string>

#include <gtest/gtest.h>

#include "db/crypto.h"
#include "db/database.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

// 32 bytes is a key length the cipher accepts. The second key is just as valid but different, so
// values sealed under it fail authentication when read with this one.
const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');

// Every test starts with one spot, Alpha, because sources and waypoints need an existing owner.
// The helpers use SQL directly wherever going through the service would hide the stored form.
class RechercheServiceTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    // The base setup has to come first: the insert below needs the open database.
    CatalogueTest::SetUp();
    spotId = insertSpot("Alpha");
  }

  static db::Database& database() { return *db::instance(); }

  static int64_t insertSpot(const std::string& codename) {
    // Only the codename varies. Plain SQL keeps the spot independent of the encryption state, so
    // tests can add one before or after unlocking.
    auto r = database().run("INSERT INTO spots (codename, latitude, longitude) VALUES (?, 51.0, 7.0)", {codename});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r->lastInsertId;
  }

  // Encryption takes both steps, a key in memory and the switch turned on. Tests that want another
  // key pass it here; calling it again replaces the key but leaves stored rows as they are.
  static void unlock(const std::string& key = kKey) {
    crypto::setEncryptionKey(key);
    crypto::setEncryptionEnabled(true);
  }

  // The stored row as text, one column.
  static db::Row rawRow(const std::string& sql, int64_t id) {
    // Reading past the service means nothing is decrypted. The result has two layers: the outer
    // one says the query ran, the inner one that a row with this id was found.
    auto r = database().queryRow(sql, {id});
    EXPECT_TRUE(r.has_value() && r->has_value());
    return std::move(**r);
  }

  static int64_t count(const std::string& table) {
    // A placeholder can bind a value but not a table name, hence the concatenation; callers pass
    // fixed names. COUNT(*) yields a row even for an empty table.
    auto r = database().queryRow("SELECT COUNT(*) FROM " + table);
    return (*r)->int64(0);
  }

  // The ID is 0 because the insert assigns the real one, which CreateSource returns. Title,
  // findings and URL are the fields that get encrypted; type and date stay readable.
  SpotSource source(const std::string& type = "Link") const {
    return SpotSource{0, spotId, type, "Stadtarchiv Akte 12", "1923", "Werk 1921 erbaut", "https://example.org/a?b=1"};
  }

  // Holds no connection or key of its own that a test would have to refresh: changes to the global
  // database and key take effect on its next call.
  RechercheService svc;
  int64_t spotId = 0;
};

TEST_F(RechercheServiceTest, SourceWhileEncryptedStoresSensitiveFieldsEncryptedAndReadsThemBack) {
  unlock();
  SpotSource s = source();
  s.URL = "";  // an empty text is encrypted like any other
  auto id = svc.CreateSource(s);
  ASSERT_TRUE(id.has_value()) << id.error().message;

  auto row = rawRow("SELECT source_type, source_title, source_date, findings_summary, url FROM spot_sources WHERE id = ?",
                    *id);
  EXPECT_EQ(*row.text(0), "Link");
  EXPECT_EQ(*row.text(2), "1923");
  // Columns 1, 3 and 4 are title, findings and URL. The prefix marks a value as encrypted, and
  // readers use it to tell sealed from plain.
  for (size_t col : {1u, 3u, 4u}) EXPECT_TRUE(row.text(col)->starts_with("_ENC_:")) << col;
  // The length follows from AES-GCM: an empty text still yields a 12-byte nonce and a 16-byte tag,
  // 28 bytes, which base64 turns into 40 characters. With the 6-character prefix that makes 46.
  EXPECT_EQ(row.text(4)->size(), 46u);

  auto list = svc.GetSourcesForSpot(spotId);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const SpotSource& got = (*list)[0];
  EXPECT_EQ(got.ID, *id);
  EXPECT_EQ(got.SpotID, spotId);
  EXPECT_EQ(got.SourceType, "Link");
  EXPECT_EQ(got.SourceTitle, s.SourceTitle);
  EXPECT_EQ(got.SourceDate, "1923");
  EXPECT_EQ(got.FindingsSummary, s.FindingsSummary);
  EXPECT_EQ(got.URL, "");
}

TEST_F(RechercheServiceTest, PlainRowsReadBackUnchangedAndNullTextsAsEmpty) {
  // Inserted by SQL because a SpotSource holds its URL as text and so cannot express the NULL this
  // test needs.
  ASSERT_TRUE(database()
                  .run("INSERT INTO spot_sources (spot_id, source_type, source_title, source_date, findings_summary, url)"
                       " VALUES (?, 'Book', 'Chronik', '', 'Seite 4', NULL)",
                       {spotId})
                  .has_value());
  // The plain pass must run first, since nothing in the loop switches encryption off again. In the
  // second pass the row still has no prefix, so it must be returned as it is instead of being
  // decrypted.
  for (bool encrypted : {false, true}) {
    if (encrypted) unlock();
    auto list = svc.GetSourcesForSpot(spotId);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].SourceTitle, "Chronik");
    EXPECT_EQ((*list)[0].FindingsSummary, "Seite 4");
    EXPECT_EQ((*list)[0].URL, "");
  }
}

TEST_F(RechercheServiceTest, SourcesOfASpotComeInIdOrderAndOnlyThatSpots) {
  int64_t other = insertSpot("Beta");
  SpotSource a = source(), b = source("Oral"), c = source("Archive");
  // The foreign source is created between the other two, so a missing filter would show up as a
  // third entry in the middle of the list.
  b.SpotID = other;
  ASSERT_TRUE(svc.CreateSource(a).has_value());
  ASSERT_TRUE(svc.CreateSource(b).has_value());
  ASSERT_TRUE(svc.CreateSource(c).has_value());
  auto list = svc.GetSourcesForSpot(spotId);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SourceType, "Link");
  EXPECT_EQ((*list)[1].SourceType, "Archive");
  EXPECT_LT((*list)[0].ID, (*list)[1].ID);
  // A spot id that does not exist gives an empty list, not an error.
  auto none = svc.GetSourcesForSpot(other + 100);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(RechercheServiceTest, UpdateSourceRewritesFieldsButNeverMovesItToAnotherSpot) {
  auto id = svc.CreateSource(source());
  ASSERT_TRUE(id.has_value());
  int64_t other = insertSpot("Beta");

  unlock();  // the lock rewrites records through UpdateSource: they must come out encrypted
  // Carries the other spot's id on purpose. The update must ignore it, which the raw spot_id and
  // the empty list of the other spot confirm below.
  SpotSource changed{*id, other, "Archive", "Neuer Titel", "1950", "Neue Funde", "https://example.org/b"};
  ASSERT_TRUE(svc.UpdateSource(changed).has_value());

  auto row = rawRow("SELECT spot_id, source_title, url FROM spot_sources WHERE id = ?", *id);
  EXPECT_EQ(row.int64(0), spotId);
  EXPECT_TRUE(row.text(1)->starts_with("_ENC_:"));
  EXPECT_TRUE(row.text(2)->starts_with("_ENC_:"));
  auto list = svc.GetSourcesForSpot(spotId);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].SourceType, "Archive");
  EXPECT_EQ((*list)[0].SourceTitle, "Neuer Titel");
  EXPECT_EQ((*list)[0].SourceDate, "1950");
  EXPECT_EQ((*list)[0].FindingsSummary, "Neue Funde");
  EXPECT_EQ((*list)[0].URL, "https://example.org/b");
  EXPECT_TRUE(svc.GetSourcesForSpot(other)->empty());

  // Missing ids are no error for update and delete.
  changed.ID = 9999;
  EXPECT_TRUE(svc.UpdateSource(changed).has_value());
  EXPECT_TRUE(svc.DeleteSource(9999).has_value());
  ASSERT_TRUE(svc.DeleteSource(*id).has_value());
  EXPECT_EQ(count("spot_sources"), 0);
}

TEST_F(RechercheServiceTest, WaypointCoordinatesAreNumbersWhenPlainAndEncryptedTextWhenLocked) {
  // The whole number 7 must also be stored as a real, not as an integer.
  SpotWaypoint plain{0, spotId, "Parking", 51.43, 7, "Hinter der Halle"};
  auto plainId = svc.CreateWaypoint(plain);
  ASSERT_TRUE(plainId.has_value()) << plainId.error().message;

  unlock();
  // Chosen to expose lost digits when a coordinate becomes text before encryption: with six fixed
  // decimals the first would turn into 0.000000 and the second into -7.123457.
  SpotWaypoint sealed{0, spotId, "Entry Point", 0.0000001, -7.123456789012345, ""};
  auto sealedId = svc.CreateWaypoint(sealed);
  ASSERT_TRUE(sealedId.has_value()) << sealedId.error().message;

  // typeof reports how SQLite stored the individual value, so it tells a numeric coordinate from a
  // sealed one in the same column.
  const char* typeSql =
      "SELECT typeof(latitude), typeof(longitude), latitude, description FROM spot_waypoints WHERE id = ?";
  auto p = rawRow(typeSql, *plainId);
  EXPECT_EQ(*p.text(0), "real");
  EXPECT_EQ(*p.text(1), "real");
  EXPECT_EQ(*p.text(3), "Hinter der Halle");
  auto s = rawRow(typeSql, *sealedId);
  EXPECT_EQ(*s.text(0), "text");
  EXPECT_EQ(*s.text(1), "text");
  EXPECT_TRUE(s.text(2)->starts_with("_ENC_:"));
  EXPECT_TRUE(s.text(3)->starts_with("_ENC_:"));

  // One list now mixes a plain and a sealed row, so the form has to be decided value by value and
  // not from the current encryption state.
  auto list = svc.GetWaypointsForSpot(spotId);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].WPType, "Parking");
  EXPECT_EQ((*list)[0].Latitude, 51.43);
  EXPECT_EQ((*list)[0].Longitude, 7.0);
  EXPECT_EQ((*list)[0].Description, "Hinter der Halle");
  EXPECT_EQ((*list)[1].WPType, "Entry Point");
  EXPECT_EQ((*list)[1].Latitude, 0.0000001);  // bit for bit
  EXPECT_EQ((*list)[1].Longitude, -7.123456789012345);
  EXPECT_EQ((*list)[1].Description, "");

  // Update re-encodes under the current state and keeps the owning spot.
  int64_t other = insertSpot("Beta");
  SpotWaypoint moved{*plainId, other, "Structure", 50.5, 6.5, "Turm"};
  ASSERT_TRUE(svc.UpdateWaypoint(moved).has_value());
  auto u = rawRow("SELECT spot_id, typeof(latitude), wp_type FROM spot_waypoints WHERE id = ?", *plainId);
  EXPECT_EQ(u.int64(0), spotId);
  EXPECT_EQ(*u.text(1), "text");
  EXPECT_EQ(*u.text(2), "Structure");
  auto again = svc.GetWaypointsForSpot(spotId);
  ASSERT_TRUE(again.has_value());
  // The updated row keeps its id and therefore its first place in the list.
  EXPECT_EQ((*again)[0].Latitude, 50.5);
  EXPECT_EQ((*again)[0].Description, "Turm");

  ASSERT_TRUE(svc.DeleteWaypoint(*sealedId).has_value());
  EXPECT_TRUE(svc.DeleteWaypoint(9999).has_value());
  // Only the first waypoint is left: the sealed one was deleted, and deleting the unknown id
  // removed nothing.
  EXPECT_EQ(count("spot_waypoints"), 1);
}

TEST_F(RechercheServiceTest, NumericTextCoordinatesAreParsed) {
  ASSERT_TRUE(database()
                  .run("INSERT INTO spot_waypoints (spot_id, wp_type, latitude, longitude, description)"
                       " VALUES (?, 'Structure', '6.88', '-1.5', NULL)",
                       {spotId})
                  .has_value());
  auto list = svc.GetWaypointsForSpot(spotId);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // No key is set here. Quoted text without the prefix is taken as a number, so '6.88' comes back
  // as 6.88.
  EXPECT_EQ((*list)[0].Latitude, 6.88);
  EXPECT_EQ((*list)[0].Longitude, -1.5);
  EXPECT_EQ((*list)[0].Description, "");
}

TEST_F(RechercheServiceTest, TypesOutsideTheirListsAreRefusedByTheTable) {
  // The comparison is exact: case and a trailing space count. Likewise "Camera" fails below
  // although "Camera/Infiltration" is accepted.
  for (const char* type : {"", "link", "Web", "Link "}) {
    auto r = svc.CreateSource(source(type));
    ASSERT_FALSE(r.has_value()) << type;
    // Only the start is compared, because SQLite appends details of the violated constraint.
    EXPECT_TRUE(r.error().message.starts_with("failed to insert spot source: CHECK constraint failed"))
        << r.error().message;
  }
  for (const char* type : {"", "Entry point", "Camera", "parking"}) {
    auto r = svc.CreateWaypoint(SpotWaypoint{0, spotId, type, 1, 2, "x"});
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_TRUE(r.error().message.starts_with("failed to insert spot waypoint: CHECK constraint failed"))
        << r.error().message;
  }
  EXPECT_EQ(count("spot_sources"), 0);
  EXPECT_EQ(count("spot_waypoints"), 0);

  // The updates below need existing rows: with an unknown id no row would be touched, the
  // constraint would not fire and the call would succeed.
  auto sid = svc.CreateSource(source());
  auto wid = svc.CreateWaypoint(SpotWaypoint{0, spotId, "Camera/Infiltration", 1, 2, ""});
  ASSERT_TRUE(sid.has_value() && wid.has_value());
  SpotSource bad = source("Film");
  bad.ID = *sid;
  auto us = svc.UpdateSource(bad);
  ASSERT_FALSE(us.has_value());
  EXPECT_TRUE(us.error().message.starts_with("failed to update spot source: CHECK constraint failed"));
  auto uw = svc.UpdateWaypoint(SpotWaypoint{*wid, spotId, "Tor", 1, 2, ""});
  ASSERT_FALSE(uw.has_value());
  EXPECT_TRUE(uw.error().message.starts_with("failed to update spot waypoint: CHECK constraint failed"));

  // A source for a spot that does not exist is refused by the foreign key.
  SpotSource orphan = source();
  orphan.SpotID = 424242;
  // SQLite enforces foreign keys only on connections that have them switched on, so this also
  // proves the setting is active.
  auto o = svc.CreateSource(orphan);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message, "failed to insert spot source: FOREIGN KEY constraint failed");
}

TEST_F(RechercheServiceTest, EncryptionFailureWritesNothing) {
  // A key the cipher refuses makes every encryption fail before any statement runs.
  crypto::setEncryptionKey("short");
  crypto::setEncryptionEnabled(true);
  // The five characters of "short" give the size in the message. The title is the first source
  // field to be encrypted; for a waypoint it is the description, ahead of the coordinates.
  auto s = svc.CreateSource(source());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "failed to encrypt title: crypto/aes: invalid key size 5");
  auto w = svc.CreateWaypoint(SpotWaypoint{0, spotId, "Parking", 1, 2, "d"});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "failed to encrypt waypoint description: crypto/aes: invalid key size 5");
  EXPECT_EQ(count("spot_sources"), 0);
  EXPECT_EQ(count("spot_waypoints"), 0);
}

TEST_F(RechercheServiceTest, DeletingTheSpotRemovesItsRecords) {
  ASSERT_TRUE(svc.CreateSource(source()).has_value());
  ASSERT_TRUE(svc.CreateWaypoint(SpotWaypoint{0, spotId, "Parking", 1, 2, ""}).has_value());
  int64_t other = insertSpot("Beta");
  SpotSource keep = source();
  keep.SpotID = other;
  ASSERT_TRUE(svc.CreateSource(keep).has_value());

  // Deleted by SQL and not through a service, so the database itself has to remove the dependent
  // rows. The one source left belongs to the other spot.
  ASSERT_TRUE(database().run("DELETE FROM spots WHERE id = ?", {spotId}).has_value());
  EXPECT_EQ(count("spot_sources"), 1);
  EXPECT_EQ(count("spot_waypoints"), 0);
}

// One bad row fails the whole list, with the message of the first field that fails.
TEST_F(RechercheServiceTest, OneUndecryptableRowFailsTheWholeList) {
  unlock(kOtherKey);
  ASSERT_TRUE(svc.CreateSource(source()).has_value());
  ASSERT_TRUE(svc.CreateWaypoint(SpotWaypoint{0, spotId, "Parking", 1, 2, "d"}).has_value());
  // The second source is readable under this key, yet the list must fail because of the first one.
  unlock(kKey);
  ASSERT_TRUE(svc.CreateSource(source()).has_value());

  auto sources = svc.GetSourcesForSpot(spotId);
  ASSERT_FALSE(sources.has_value());
  EXPECT_EQ(sources.error().message, "failed to decrypt source title: decryption failed: cipher: message authentication failed");

  // Without a key the answer is that the database is locked, before it matters that the waypoint
  // was sealed under a different key.
  crypto::clearEncryptionKey();
  auto locked = svc.GetWaypointsForSpot(spotId);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message,
            "failed to decrypt waypoint description: database is locked (no encryption key in memory)");

  struct Case {
    const char* sql;
    const char* message;
  };
  // The cases build on each other and must keep their order. Fields are read as title, findings,
  // URL, so making one plain moves the failure on to the next. "%%%" is not base64 at all; "AAAA"
  // is, but decodes to just 3 bytes, too few for a nonce.
  const Case cases[] = {
      {"UPDATE spot_sources SET source_title = 'plain', findings_summary = '_ENC_:%%%'",
       "failed to decrypt findings summary: decryption failed: illegal base64 data at input byte 0"},
      {"UPDATE spot_sources SET findings_summary = 'plain', url = '_ENC_:AAAA'",
       "failed to decrypt source url: decryption failed: ciphertext too short"},
  };
  // The key was cleared above; without it the cases would report a locked database instead of
  // their own errors.
  unlock(kKey);
  for (const Case& c : cases) {
    ASSERT_TRUE(database().exec(c.sql).has_value());
    auto r = svc.GetSourcesForSpot(spotId);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message, c.message);
  }

  // Same scheme, with waypoints read as description, latitude, longitude. The latitude is still
  // sealed under the other key; once it is plain, "abc" has no prefix and goes to the number
  // parser, which rejects it.
  const Case wpCases[] = {
      {"UPDATE spot_waypoints SET description = 'ok'",
       "failed to decrypt waypoint latitude: decryption failed: cipher: message authentication failed"},
      {"UPDATE spot_waypoints SET latitude = 1.5, longitude = 'abc'",
       "failed to decrypt waypoint longitude: failed to parse coordinate string: strconv.ParseFloat: parsing \"abc\": "
       "invalid syntax"},
  };
  for (const Case& c : wpCases) {
    ASSERT_TRUE(database().exec(c.sql).has_value());
    auto r = svc.GetWaypointsForSpot(spotId);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(RechercheServiceTest, EveryOperationNeedsTheDatabase) {
  // Every operation must look for the database before anything else. The empty waypoint below,
  // whose blank type the table would refuse, therefore gets this message too.
  db::setInstance(nullptr);
  const std::string msg = "database instance is not initialized";
  EXPECT_EQ(svc.GetSourcesForSpot(1).error().message, msg);
  EXPECT_EQ(svc.CreateSource(source()).error().message, msg);
  EXPECT_EQ(svc.UpdateSource(source()).error().message, msg);
  EXPECT_EQ(svc.DeleteSource(1).error().message, msg);
  EXPECT_EQ(svc.GetWaypointsForSpot(1).error().message, msg);
  EXPECT_EQ(svc.CreateWaypoint({}).error().message, msg);
  EXPECT_EQ(svc.UpdateWaypoint({}).error().message, msg);
  EXPECT_EQ(svc.DeleteWaypoint(1).error().message, msg);
}

}  // namespace
}  // namespace quorvel
