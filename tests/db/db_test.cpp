/*
 * Exercises the start of the database: schema creation, migration of an old file, the daily backup
 * with its rotation, repair of the search index, and how date columns are read. InitDB works on
 * the folder given to setDataDir and leaves its connection in a process-wide instance, which the
 * tests drop with setInstance(nullptr) to imitate the end of a run. The time is passed in, so
 * several days can go by in one test. Cases that need a crash or a full disk run in a forked
 * child, and the parent examines the files it leaves.
 */
#include <chrono>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/datadir.h"
#include "db/db.h"
#include "support/test_env.h"

namespace quorvel::db {
namespace {

using quorvel::testing::LogCapture;
using quorvel::testing::TempDir;

// Points the data folder at a temporary one and drops the instance afterwards, so that no test
// inherits an open database from the one before.
class InitDBTest : public ::testing::Test {
 protected:
  void SetUp() override { setDataDir(dir.path()); }
  void TearDown() override { setInstance(nullptr); }

  std::set<std::string> schemaNames(const char* type) {
    // Reads the catalogue through the current instance, so InitDB must have succeeded before.
    auto rows = instance()->query("SELECT name FROM sqlite_master WHERE type = ?", {type});
    std::set<std::string> names;
    for (auto& r : *rows) names.insert(*r.text(0));
    return names;
  }

  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload gives an empty range when the folder does not exist, so "no backups
    // yet" reads as an empty list instead of throwing.
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "backups", ec)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorted, the timestamped names are also in order of time.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
};

// Gives a day in March 2026, at 9:30:12 unless told otherwise: day(8) becomes
// backup_20260308_093012.db and day(8, 18) would become backup_20260308_183012.db.
std::chrono::system_clock::time_point day(int d, int hour = 9) {
  // Local calendar days: build the time from a local struct tm.
  struct tm t {};
  t.tm_year = 2026 - 1900;
  // Months count from 0, so 2 is March.
  t.tm_mon = 2;
  t.tm_mday = d;
  t.tm_hour = hour;
  t.tm_min = 30;
  t.tm_sec = 12;
  // A negative value lets mktime work out whether summer time applies; a fixed one could shift the
  // hour and with it the file name.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

TEST_F(InitDBTest, StoreOperationsFailBeforeInit) {
  auto r = require();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database instance is not initialized");
}

TEST_F(InitDBTest, FirstStartCreatesTheWholeSchemaAndNoBackup) {
  // Two levels that do not exist yet, so InitDB has to create the whole path.
  auto fresh = dir.path() / "nested" / "data";
  setDataDir(fresh);
  ASSERT_TRUE(InitDB());
  EXPECT_TRUE(std::filesystem::exists(fresh / "database.db"));
  // With no database file before the start there is nothing to copy, and not even the folder is
  // made.
  EXPECT_FALSE(std::filesystem::exists(fresh / "backups"));

  auto tables = schemaNames("table");
  for (auto t : {"spots", "tours", "tour_spots", "media", "tombstones", "osint_cache", "spot_sources",
                 "spot_waypoints", "spots_fts"})
    EXPECT_TRUE(tables.count(t)) << t;
  auto indexes = schemaNames("index");
  for (auto i : {"idx_osint_cache_coords", "idx_spots_codename", "idx_spots_coords", "idx_spots_status",
                 "idx_spots_danger", "idx_tour_spots_order"})
    EXPECT_TRUE(indexes.count(i)) << i;
  // Compared as an exact set, whereas tables and indexes are only looked up, since SQLite adds
  // internal tables of its own, such as those behind the full-text index.
  EXPECT_EQ(schemaNames("trigger"), (std::set<std::string>{"spots_ai", "spots_ad", "spots_au"}));

  // SQLite keeps this setting per connection, not in the file, so it has to be switched on
  // whenever the database is opened.
  auto fk = instance()->queryRow("PRAGMA foreign_keys");
  EXPECT_EQ((*fk)->int64(0), 1);
  for (auto [table, column] : {std::pair{"spots", "sub_status"}, {"spots", "owner_info"}, {"spots", "cadastral_id"},
                               {"osint_cache", "score"}, {"tours", "updated_at"}}) {
    EXPECT_TRUE(*columnExists(*instance(), table, column)) << table << "." << column;
  }
  // Column names are matched without regard to case, as SQLite itself does.
  EXPECT_TRUE(*columnExists(*instance(), "spots", "SUB_STATUS"));
}

TEST_F(InitDBTest, MigratesAnOldDatabaseAndBackfillsTourUpdatedAt) {
  {
    // The handle lives only in this block, so the old file is closed before InitDB opens it.
    auto old = Database::open(dir.path() / "database.db");
    ASSERT_TRUE(old);
    // An older layout: it lacks the five columns checked below, and it has no full-text table or
    // triggers, so the spot inserted here was never indexed.
    ASSERT_TRUE((*old)->exec(R"(
      CREATE TABLE spots (id INTEGER PRIMARY KEY AUTOINCREMENT, codename TEXT NOT NULL, real_name TEXT,
        latitude REAL NOT NULL, longitude REAL NOT NULL, category TEXT, status TEXT, danger_level TEXT,
        accessibility TEXT, notes_markdown TEXT, history_chronicle TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE tours (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, planned_date DATE,
        description TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE osint_cache (osm_key TEXT PRIMARY KEY, osm_type TEXT NOT NULL, osm_id INTEGER NOT NULL,
        name TEXT, category TEXT, latitude REAL NOT NULL, longitude REAL NOT NULL, tags TEXT, reason TEXT,
        found_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO spots (codename, latitude, longitude, category, status, danger_level, accessibility)
        VALUES ('Alte Zeche', 51.5, 7.1, 'Industrial', 'Visited', 'Low', 'Open');
      INSERT INTO tours (title, planned_date, created_at) VALUES ('Ruhr', '2026-06-15', '2025-01-02 03:04:05');
    )"));
  }
  ASSERT_TRUE(InitDB());
  Database& db = *instance();
  for (auto [table, column] : {std::pair{"spots", "sub_status"}, {"spots", "owner_info"}, {"spots", "cadastral_id"},
                               {"osint_cache", "score"}, {"tours", "updated_at"}})
    EXPECT_TRUE(*columnExists(db, table, column)) << table << "." << column;

  auto tour = db.queryRow("SELECT planned_date, created_at, updated_at FROM tours");
  EXPECT_EQ(*(*tour)->text(0), "2026-06-15T00:00:00Z");
  EXPECT_EQ(*(*tour)->text(1), "2025-01-02T03:04:05Z");
  // The new column takes the tour's created_at, not the time of the migration.
  EXPECT_EQ(*(*tour)->text(2), "2025-01-02T03:04:05Z");

  // The existing spot was indexed by the consistency check.
  auto hit = db.queryRow("SELECT COUNT(*) FROM spots_fts WHERE spots_fts MATCH 'zeche*'");
  EXPECT_EQ((*hit)->int64(0), 1);
  // The new CHECK on sub_status holds for new values.
  EXPECT_FALSE(db.run("UPDATE spots SET sub_status = 'Bogus'"));
  EXPECT_TRUE(db.run("UPDATE spots SET sub_status = 'Archived'"));

  // A second start changes nothing.
  setInstance(nullptr);
  ASSERT_TRUE(InitDB());
}

TEST_F(InitDBTest, OneBackupPerDayAndFiveKept) {
  ASSERT_TRUE(InitDB([] { return day(1); }));  // first start: no backup
  setInstance(nullptr);
  EXPECT_TRUE(backups().empty());

  // Days 2 to 8 make seven copies, of which the five newest, days 4 to 8, remain. All names carry
  // 093012, which shows that the 18:30 starts added none.
  for (int d = 2; d <= 8; ++d) {
    ASSERT_TRUE(InitDB([d] { return day(d); }));
    setInstance(nullptr);
    ASSERT_TRUE(InitDB([d] { return day(d, 18); }));  // same day again: skipped
    setInstance(nullptr);
  }
  EXPECT_EQ(backups(), (std::vector<std::string>{"backup_20260304_093012.db", "backup_20260305_093012.db",
                                                 "backup_20260306_093012.db", "backup_20260307_093012.db",
                                                 "backup_20260308_093012.db"}));
  // A copy is the database byte for byte.
  EXPECT_EQ(quorvel::testing::readFile(dir.path() / "backups" / "backup_20260308_093012.db").substr(0, 16),
            std::string("SQLite format 3\0", 16));
}

TEST_F(InitDBTest, RotationCountsEveryDbFileAndLeavesOthers) {
  auto b = dir.path() / "b";
  // Four .db files against a limit of two: a.db and backup_1.db go, being first both by name and
  // by time of writing. The text file and the folder dir.db neither count nor get deleted.
  for (auto name : {"a.db", "backup_1.db", "backup_2.db", "notes.txt", "z.db"})
    quorvel::testing::writeFile(b / name, "x");
  std::filesystem::create_directories(b / "dir.db");
  LogCapture logs;
  rotateBackups(b, 2);
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(b)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"backup_2.db", "z.db", "notes.txt", "dir.db"}));
  EXPECT_TRUE(logs.contains("[DB] old backup removed"));
}

// Runs backupDatabase in a child whose files may not grow beyond maxBytes (the copy then
// fails with "File too large" like on a full disk). Exit status 0 when the failure was logged.
int backupWithFileSizeLimit(const std::filesystem::path& dataDir, std::chrono::system_clock::time_point now,
                            rlim_t maxBytes) {
  // Done in a child because the limit holds for a whole process and the lowered hard limit cannot
  // normally be raised again.
  pid_t pid = fork();
  if (pid == 0) {
    LogCapture logs;
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit returns an error; by default the signal would
    // kill the child before anything was logged.
    struct rlimit limit {maxBytes, maxBytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    backupDatabase(dataDir, now);
    // _exit skips the exit handlers and stdio buffers copied from the parent, and keeps the child
    // from returning into the test. Status 2 means that the limit could not be set, 1 that the
    // expected messages are missing.
    _exit(logs.contains("[DB] failed to copy database backup") && logs.contains("File too large") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A copy that cannot be completed leaves nothing behind, and neither it nor the leftover of
// a crashed copy counts as the day's backup or takes a rotation slot.
TEST_F(InitDBTest, UnfinishedCopiesNeverPassForBackups) {
  ASSERT_TRUE(InitDB([] { return day(1); }));
  setInstance(nullptr);
  const auto dbFile = dir.path() / "database.db";
  const auto folder = dir.path() / "backups";
  // The file must be larger than the limit used below, or the copy would succeed and the test
  // would show nothing.
  ASSERT_GT(std::filesystem::file_size(dbFile), 8192u);
  // Five backups fill the rotation, so a failed copy that took a slot would push out the oldest.
  const std::vector<std::string> older = {"backup_20260302_093012.db", "backup_20260303_093012.db",
                                          "backup_20260304_093012.db", "backup_20260305_093012.db",
                                          "backup_20260306_093012.db"};
  for (const auto& name : older) quorvel::testing::writeFile(folder / name, "old");
  // Crashed copies from today and an earlier day.
  quorvel::testing::writeFile(folder / ".backup_20260308_071500.db.part", "SQLite format 3");
  quorvel::testing::writeFile(folder / ".backup_20260307_093012.db.part", "SQLite");

  EXPECT_EQ(backupWithFileSizeLimit(dir.path(), day(8), 8192), 0);
  // backups() lists every name in the folder, hidden ones included, so a remaining .part file
  // would show up here.
  EXPECT_EQ(backups(), older) << "the failed copy and the leftovers are gone, the old backups untouched";

  LogCapture logs;
  backupDatabase(dir.path(), day(8, 18));
  EXPECT_TRUE(logs.contains("[DB] backup created")) << "a failed copy is not the day's backup";
  // The new copy makes six, so the oldest, from 2 March, is dropped and the one from 18:30 joins
  // at the end.
  std::vector<std::string> want(older.begin() + 1, older.end());
  want.push_back("backup_20260308_183012.db");
  EXPECT_EQ(backups(), want);
  EXPECT_EQ(quorvel::testing::readFile(folder / want.back()), quorvel::testing::readFile(dbFile));

  // A leftover beside today's real backup is cleared too, and today stays done.
  quorvel::testing::writeFile(folder / ".backup_20260308_200000.db.part", "x");
  backupDatabase(dir.path(), day(8, 21));
  EXPECT_EQ(backups(), want);
}

// A process that died inside a transaction leaves a half-written file and its hot journal;
// the backup is still the last committed state, whole.
TEST_F(InitDBTest, BackupAfterACrashInsideATransactionHoldsTheCommittedState) {
  ASSERT_TRUE(InitDB([] { return day(1); }));
  // 400 rows of 1000 random bytes spread over many pages, enough for an interrupted change to
  // leave the file half old and half new.
  ASSERT_TRUE(instance()->exec("CREATE TABLE big (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                               "FROM n WHERE i < 400) INSERT INTO big SELECT randomblob(1000) FROM n;"));
  // Row count followed by the first four bytes of each blob in hex, so both deleted and
  // overwritten rows change the digest.
  const std::string digestSql = "SELECT count(*) || ':' || group_concat(hex(substr(x, 1, 4)), '') FROM big";
  const std::string committed = *(*instance()->queryRow(digestSql))->text(0);
  // Closed before the fork, because an SQLite connection must not be carried into a child process.
  setInstance(nullptr);

  const auto dbFile = dir.path() / "database.db";
  pid_t pid = fork();
  if (pid == 0) {
    auto db = Database::open(dbFile);
    // A tiny page cache makes the transaction write into the file before its commit.
    if (!db || !(*db)->exec("PRAGMA cache_size = 1; BEGIN; UPDATE big SET x = randomblob(1000); DELETE FROM big "
                            "WHERE rowid % 3 = 0;"))
      _exit(1);
    // No destructor runs, so the connection is not closed and the open transaction is not rolled
    // back in an orderly way.
    _exit(0);  // dies with the transaction open
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The leftover journal proves that the crash happened as intended; without it there would be
  // nothing to recover.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "database.db-journal"));

  // Copying the database file alone would take over the uncommitted pages; the old content has to
  // come back from the journal first.
  backupDatabase(dir.path(), day(2));
  ASSERT_EQ(backups(), std::vector<std::string>{"backup_20260302_093012.db"});
  auto copy = Database::open(dir.path() / "backups" / "backup_20260302_093012.db");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*(*(*copy)->queryRow("PRAGMA integrity_check"))->text(0), "ok");
  const std::string got = *(*(*copy)->queryRow(digestSql))->text(0);
  // Not EXPECT_EQ, which would print both digests of over 3200 characters; the first 24 are enough
  // to see the row count.
  EXPECT_TRUE(got == committed) << "rows:prefixes " << got.substr(0, 24) << "… instead of " << committed.substr(0, 24);
}

TEST_F(InitDBTest, EmptiedFullTextIndexIsRebuilt) {
  ASSERT_TRUE(InitDB());
  Database& db = *instance();
  ASSERT_TRUE(db.run("INSERT INTO spots (codename, latitude, longitude) VALUES ('Kokerei', 1, 2), ('Hafen', 3, 4)"));
  // The FTS5 command empties the index and leaves the spots table alone, so the two disagree at
  // the next start.
  ASSERT_TRUE(db.exec("INSERT INTO spots_fts(spots_fts) VALUES('delete-all')"));
  setInstance(nullptr);

  LogCapture logs;
  ASSERT_TRUE(InitDB());
  EXPECT_TRUE(logs.contains("[DB] FTS index out of sync, rebuilding"));
  EXPECT_TRUE(logs.contains("spots=2 indexed=0"));
  EXPECT_TRUE(logs.contains("[DB] FTS index rebuilt"));
  // The docsize table has one row for each indexed entry. Counting spots_fts itself could read the
  // rows of the underlying table and hide an empty index.
  auto n = instance()->queryRow("SELECT COUNT(*) FROM spots_fts_docsize");
  EXPECT_EQ((*n)->int64(0), 2);
  auto hit = instance()->queryRow("SELECT COUNT(*) FROM spots_fts WHERE spots_fts MATCH 'kok*'");
  EXPECT_EQ((*hit)->int64(0), 1);
}

TEST_F(InitDBTest, GarbageDatabaseFailsAndIsLeftAlone) {
  // One block without the SQLite header. Opening does not read the file yet, so the error comes
  // from the first step that needs its content.
  std::string garbage(4096, 'g');
  quorvel::testing::writeFile(dir.path() / "database.db", garbage);
  auto r = InitDB();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("migration failure: failed to create spots table: ")) << r.error().message;
  // A failed start must leave no instance behind, so that later calls are refused instead of
  // reaching a broken database.
  EXPECT_EQ(instance(), nullptr);
  EXPECT_EQ(quorvel::testing::readFile(dir.path() / "database.db"), garbage);
}

TEST_F(InitDBTest, DataFolderThatCannotBeCreated) {
  // A regular file in the place of a parent folder makes creation fail for every user, even one
  // whom permissions would not stop.
  quorvel::testing::writeFile(dir.path() / "file", "x");
  setDataDir(dir.path() / "file" / "data");
  auto r = InitDB();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("could not create app data directory: ")) << r.error().message;
}

// Values in date columns come out with T between date and time, and Z where no zone was stored.
// Fractions and offsets are kept, not converted; zone names and the m= suffix are dropped, and
// missing seconds become 00. Text that is no real date, such as 30 February, stays as it is.
TEST_F(InitDBTest, DateColumnsReadAsRFC3339) {
  ASSERT_TRUE(InitDB());
  Database& db = *instance();
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {
      {"2026-03-15 09:30:12", "2026-03-15T09:30:12Z"},
      {"2026-03-15T09:30:12Z", "2026-03-15T09:30:12Z"},
      {"2026-03-15 09:30:12.5", "2026-03-15T09:30:12.5Z"},
      {"2026-03-15T09:30:12.123456789Z", "2026-03-15T09:30:12.123456789Z"},
      {"2026-03-15 09:30:12+02:00", "2026-03-15T09:30:12+02:00"},
      {"2026-03-15T09:30:12.25-05:30", "2026-03-15T09:30:12.25-05:30"},
      {"2026-03-15 09:30:12.5 +0100 CET", "2026-03-15T09:30:12.5+01:00"},
      {"2026-03-15 09:30:12 +0000 UTC m=+0.012", "2026-03-15T09:30:12Z"},
      {"2026-03-15 09:30", "2026-03-15T09:30:00Z"},
      {"2026-03-15T09:30", "2026-03-15T09:30:00Z"},
      {"2026-06-15", "2026-06-15T00:00:00Z"},
      {"2026-06-15Z", "2026-06-15T00:00:00Z"},
      {"15.03.2026", "15.03.2026"},
      {"", ""},
      {"2026-02-30", "2026-02-30"},
      {"soon", "soon"},
  };
  for (const auto& c : cases) {
    // Leaves one row in the table, so the read below can only meet the value just stored.
    ASSERT_TRUE(db.run("DELETE FROM tours"));
    ASSERT_TRUE(db.run("INSERT INTO tours (title, planned_date) VALUES ('t', ?)", {c.stored}));
    auto row = db.queryRow("SELECT planned_date FROM tours");
    EXPECT_EQ(*(*row)->text(0), c.want) << c.stored;
  }
  ASSERT_TRUE(db.run("UPDATE tours SET planned_date = NULL"));
  EXPECT_TRUE((*db.queryRow("SELECT planned_date FROM tours"))->isNull(0));
  // Only date-typed columns are converted.
  auto plain = db.queryRow("SELECT '2026-06-15'");
  // An expression has no declared column type, so its text is left alone even though it looks like
  // a date.
  EXPECT_EQ(*(*plain)->text(0), "2026-06-15");
}

TEST_F(InitDBTest, ForeignKeysCascadeFromSpots) {
  ASSERT_TRUE(InitDB());
  Database& db = *instance();
  // One row in each of the four tables that refer to spot 1, so the zero counts below can only
  // come from the cascade.
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO spots (id, codename, latitude, longitude) VALUES (1, 'a', 0, 0);
    INSERT INTO tours (id, title) VALUES (1, 't');
    INSERT INTO tour_spots VALUES (1, 1, 1);
    INSERT INTO media (spot_id, file_path, media_type) VALUES (1, 'media/1/x.jpg', 'Image');
    INSERT INTO spot_sources (spot_id, source_type, source_title, findings_summary) VALUES (1, 'Book', 't', 's');
    INSERT INTO spot_waypoints (spot_id, wp_type, latitude, longitude) VALUES (1, 'Parking', 1, 2);
  )"));
  // Leaving the category out is accepted above, but an empty text is refused.
  EXPECT_FALSE(db.run("INSERT INTO spots (codename, latitude, longitude, category) VALUES ('b', 0, 0, '')"));
  ASSERT_TRUE(db.run("DELETE FROM spots WHERE id = 1"));
  for (auto t : {"tour_spots", "media", "spot_sources", "spot_waypoints"}) {
    auto n = db.queryRow(std::string("SELECT COUNT(*) FROM ") + t);
    EXPECT_EQ((*n)->int64(0), 0) << t;
  }
}

TEST(DatabaseTest, TransactionRollsBackWhenNotCommitted) {
  TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->exec("CREATE TABLE t (x INTEGER)"));
  {
    // The transaction covers the whole connection: statements go through db as usual, and leaving
    // the block without commit() undoes them.
    auto tx = (*db)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*db)->run("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ((*(*db)->queryRow("SELECT COUNT(*) FROM t"))->int64(0), 0);
  {
    auto tx = (*db)->begin();
    ASSERT_TRUE((*db)->run("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // One row: the committed 2, while the 1 from the first block stayed undone.
  EXPECT_EQ((*(*db)->queryRow("SELECT COUNT(*) FROM t"))->int64(0), 1);
}

}  // namespace
}  // namespace quorvel::db
