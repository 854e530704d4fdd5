// The schema and its ordered migration. Every step uses IF NOT EXISTS or a column check,
// so the whole sequence runs at every start and changes nothing on an up-to-date file.
#include <strings.h>

#include <fmt/format.h>

#include "db/db.h"
#include "logger/logger.h"

namespace quorvel::db {
namespace {

// The base shape only: migrate adds sub_status, owner_info and cadastral_id afterwards, to new and
// old files alike. IF NOT EXISTS leaves an existing table untouched, so a column added to this
// text alone would never reach an existing file. The CHECK lists let NULL through, because a
// comparison with NULL is not false; 'Ruin' as a category is refused, a missing category is not.
constexpr std::string_view kCreateSpots = R"(CREATE TABLE IF NOT EXISTS spots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  codename TEXT NOT NULL,
  real_name TEXT,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  category TEXT CHECK(category IN ('Industrial','Military','Hospital','Residential','Other')),
  status TEXT CHECK(status IN ('Unexplored','Researched','Visited','Demolished')),
  danger_level TEXT CHECK(danger_level IN ('Low','Medium','High')),
  accessibility TEXT CHECK(accessibility IN ('Open','Difficult','Locked','Unknown')),
  notes_markdown TEXT,
  history_chronicle TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr std::string_view kCreateTours = R"(CREATE TABLE IF NOT EXISTS tours (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  planned_date DATE,
  description TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The pair is the key, so a spot can appear once per tour, while visit_order may repeat. The
// cascades act only with foreign keys switched on, which InitDB does on the connection before it
// migrates.
constexpr std::string_view kCreateTourSpots = R"(CREATE TABLE IF NOT EXISTS tour_spots (
  tour_id INTEGER REFERENCES tours(id) ON DELETE CASCADE,
  spot_id INTEGER REFERENCES spots(id) ON DELETE CASCADE,
  visit_order INTEGER NOT NULL,
  PRIMARY KEY (tour_id, spot_id)
))";

constexpr std::string_view kCreateMedia = R"(CREATE TABLE IF NOT EXISTS media (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  spot_id INTEGER REFERENCES spots(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  media_type TEXT NOT NULL CHECK(media_type IN ('Image','Document','Map'))
))";

// record_id carries no REFERENCES, since record_type decides which table it means and the row has
// to outlive the record it names. AUTOINCREMENT on spots and tours keeps a deleted id from being
// handed out again, so a tombstone does not come to match a newer record.
constexpr std::string_view kCreateTombstones = R"(CREATE TABLE IF NOT EXISTS tombstones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  record_type TEXT NOT NULL CHECK(record_type IN ('spot','tour')),
  record_id INTEGER NOT NULL,
  deleted_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr std::string_view kCreateOsintCache = R"(CREATE TABLE IF NOT EXISTS osint_cache (
  osm_key TEXT PRIMARY KEY,
  osm_type TEXT NOT NULL,
  osm_id INTEGER NOT NULL,
  name TEXT,
  category TEXT,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  tags TEXT,
  reason TEXT,
  score INTEGER DEFAULT 0,
  found_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr std::string_view kCreateSources = R"(CREATE TABLE IF NOT EXISTS spot_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  spot_id INTEGER REFERENCES spots(id) ON DELETE CASCADE,
  source_type TEXT CHECK(source_type IN ('Link','Archive','Book','Oral')),
  source_title TEXT NOT NULL,
  source_date TEXT,
  findings_summary TEXT NOT NULL,
  url TEXT
))";

constexpr std::string_view kCreateWaypoints = R"(CREATE TABLE IF NOT EXISTS spot_waypoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  spot_id INTEGER REFERENCES spots(id) ON DELETE CASCADE,
  wp_type TEXT CHECK(wp_type IN ('Structure','Parking','Entry Point','Camera/Infiltration')),
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  description TEXT
))";

// With content='spots' the index stores the terms but not the texts, which FTS5 reads from spots
// by id. It does not follow changes to spots by itself; the triggers below do that. The column
// names must match those of spots.
constexpr std::string_view kCreateFTS = R"(CREATE VIRTUAL TABLE IF NOT EXISTS spots_fts USING fts5(
  codename, category, status, danger_level, accessibility,
  content='spots', content_rowid='id'
))";

// FTS5 has to be given the old values to take a row's terms out, because it keeps no copy of the
// text. An update therefore deletes with old.* and then inserts with new.*: when codename goes
// from Mill to Mine, leaving out the first half would keep the row under "mill". A column added to
// spots_fts has to be added to all three triggers.
constexpr std::string_view kTriggers[] = {
    R"(CREATE TRIGGER IF NOT EXISTS spots_ai AFTER INSERT ON spots BEGIN
  INSERT INTO spots_fts(rowid, codename, category, status, danger_level, accessibility)
  VALUES (new.id, new.codename, new.category, new.status, new.danger_level, new.accessibility);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS spots_ad AFTER DELETE ON spots BEGIN
  INSERT INTO spots_fts(spots_fts, rowid, codename, category, status, danger_level, accessibility)
  VALUES ('delete', old.id, old.codename, old.category, old.status, old.danger_level, old.accessibility);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS spots_au AFTER UPDATE ON spots BEGIN
  INSERT INTO spots_fts(spots_fts, rowid, codename, category, status, danger_level, accessibility)
  VALUES ('delete', old.id, old.codename, old.category, old.status, old.danger_level, old.accessibility);
  INSERT INTO spots_fts(rowid, codename, category, status, danger_level, accessibility)
  VALUES (new.id, new.codename, new.category, new.status, new.danger_level, new.accessibility);
END)",
};

// The last one serves a tour's spots in visiting order: tour_id selects the range and visit_order
// is already sorted within it.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_spots_codename ON spots(codename)",
    "CREATE INDEX IF NOT EXISTS idx_spots_coords ON spots(latitude, longitude)",
    "CREATE INDEX IF NOT EXISTS idx_spots_status ON spots(status)",
    "CREATE INDEX IF NOT EXISTS idx_spots_danger ON spots(danger_level)",
    "CREATE INDEX IF NOT EXISTS idx_tour_spots_order ON tour_spots(tour_id, visit_order)",
};

Status step(Database& db, std::string_view sql, std::string_view message) {
  if (auto r = db.exec(sql); !r) return wrap(message, r.error());
  return {};
}

// "if table has no column: add it", with the two messages of the step.
Status addColumnIfMissing(Database& db, std::string_view table, std::string_view column, std::string_view alter,
                          std::string_view checkMsg, std::string_view addMsg) {
  // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there, so the
  // check is what lets this step run at every start.
  auto exists = columnExists(db, table, column);
  if (!exists) return wrap(checkMsg, exists.error());
  if (*exists) return {};
  return step(db, alter, addMsg);
}

}  // namespace

Result<bool> columnExists(Database& db, std::string_view table, std::string_view column) {
  auto rows = db.query(fmt::format("PRAGMA table_info({})", table));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto name = row.text(1);
    // Column 1 of table_info is the name. The sizes are compared first because strncasecmp looks
    // only at the first column.size() bytes: without that, "score" would match a column called
    // "score_old".
    if (name && name->size() == column.size() && strncasecmp(name->c_str(), column.data(), column.size()) == 0)
      return true;
  }
  return false;
}

Status ensureFTSConsistent(Database& db) {
  auto spots = db.queryRow("SELECT COUNT(*) FROM spots");
  if (!spots) return wrap("failed to count spots", spots.error());
  // COUNT(*) without GROUP BY yields one row even for an empty table, so the optional is read
  // without a test.
  int64_t spotCount = (*spots)->int64(0);
  // No count can be -1, so an unreadable docsize table leads to a rebuild even when there are no
  // spots.
  int64_t indexed = -1;
  // The docsize table has one row per indexed document. Counting spots_fts itself would be
  // answered from spots, its content table, and could not show a difference.
  if (auto docs = db.queryRow("SELECT COUNT(*) FROM spots_fts_docsize"); docs) {
    indexed = (*docs)->int64(0);
  } else {
    log::warn("[DB] FTS docsize table unreadable, rebuilding index", {{"err", docs.error().message}});
  }
  // With 120 spots from before the index existed, a newly created spots_fts has 0 documents, so
  // 120 against 0 starts the rebuild; the next start finds 120 on both sides and returns here.
  if (spotCount == indexed) return {};
  log::warn("[DB] FTS index out of sync, rebuilding", {{"spots", spotCount}, {"indexed", indexed}});
  // An insert into the column named like the table is an FTS5 command: 'rebuild' drops the index
  // contents and reads every row of spots again.
  if (auto r = db.exec("INSERT INTO spots_fts(spots_fts) VALUES('rebuild')"); !r)
    return wrap("failed to rebuild spots_fts index", r.error());
  log::info("[DB] FTS index rebuilt", {{"spots", spotCount}});
  return {};
}

// Stops at the first failing step and returns its error. No transaction is opened around the
// sequence, so the steps already done stay done. Order matters: tables come before the indexes and
// columns that name them.
Status migrate(Database& db) {
  if (auto r = step(db, kCreateSpots, "failed to create spots table"); !r) return r;
  if (auto r = step(db, kCreateTours, "failed to create tours table"); !r) return r;
  if (auto r = step(db, kCreateTourSpots, "failed to create tour_spots table"); !r) return r;
  if (auto r = step(db, kCreateMedia, "failed to create media table"); !r) return r;
  if (auto r = step(db, kCreateTombstones, "failed to create tombstones table"); !r) return r;
  if (auto r = step(db, kCreateOsintCache, "failed to create osint_cache table"); !r) return r;
  if (auto r = step(db, "CREATE INDEX IF NOT EXISTS idx_osint_cache_coords ON osint_cache(latitude, longitude)",
                    "failed to create osint_cache index");
      !r)
    return r;
  // New files get score from kCreateOsintCache; this is for a table created without it, whose rows
  // then read as 0.
  if (auto r = addColumnIfMissing(db, "osint_cache", "score", "ALTER TABLE osint_cache ADD COLUMN score INTEGER DEFAULT 0",
                                  "failed to check osint_cache.score column", "failed to add score to osint_cache");
      !r)
    return r;
  for (auto sql : kIndexes) {
    if (auto r = step(db, sql, "failed to create index"); !r) return r;
  }
  // Rows already present get NULL here, which the CHECK accepts, so the column can be added to a
  // filled table.
  if (auto r = addColumnIfMissing(
          db, "spots", "sub_status",
          "ALTER TABLE spots ADD COLUMN sub_status TEXT CHECK(sub_status IN ('Coordinates Only','In Research','Ready to "
          "Visit','Archived'))",
          "failed to check sub_status column", "failed to add sub_status to spots");
      !r)
    return r;
  if (auto r = addColumnIfMissing(db, "spots", "owner_info", "ALTER TABLE spots ADD COLUMN owner_info TEXT",
                                  "failed to check owner_info column", "failed to add owner_info to spots");
      !r)
    return r;
  if (auto r = addColumnIfMissing(db, "spots", "cadastral_id", "ALTER TABLE spots ADD COLUMN cadastral_id TEXT",
                                  "failed to check cadastral_id column", "failed to add cadastral_id to spots");
      !r)
    return r;
  if (auto r = step(db, kCreateSources, "failed to create spot_sources table"); !r) return r;
  if (auto r = step(db, kCreateWaypoints, "failed to create spot_waypoints table"); !r) return r;
  // Every research read selects by spot; without these a tour export or the lock's
  // conversion scans both tables once per spot.
  for (auto sql : {"CREATE INDEX IF NOT EXISTS idx_spot_sources_spot ON spot_sources(spot_id)",
                   "CREATE INDEX IF NOT EXISTS idx_spot_waypoints_spot ON spot_waypoints(spot_id)"}) {
    if (auto r = step(db, sql, "failed to create index"); !r) return r;
  }

  // Not left to addColumnIfMissing, because the backfill belongs only to the run that adds the
  // column.
  auto hasUpdatedAt = columnExists(db, "tours", "updated_at");
  if (!hasUpdatedAt) return wrap("failed to check tours.updated_at column", hasUpdatedAt.error());
  if (!*hasUpdatedAt) {
    // SQLite refuses CURRENT_TIMESTAMP as the default of an added column, so none is given, unlike
    // in kCreateTours. In a file migrated this way, an insert that does not name updated_at stores
    // NULL.
    if (auto r = step(db, "ALTER TABLE tours ADD COLUMN updated_at DATETIME", "failed to add updated_at to tours"); !r)
      return r;
    if (auto r = step(db, "UPDATE tours SET updated_at = created_at WHERE updated_at IS NULL",
                      "failed to backfill updated_at for tours");
        !r)
      return r;
  }
  // The index table comes first, then the triggers that write to it, and the count check last, so
  // that spots stored before the triggers existed are picked up by the rebuild.
  if (auto r = step(db, kCreateFTS, "failed to create spots_fts table"); !r) return r;
  for (auto sql : kTriggers) {
    if (auto r = step(db, sql, "failed to create FTS trigger"); !r) return r;
  }
  return ensureFTSConsistent(db);
}

}  // namespace quorvel::db
