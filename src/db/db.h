// Opening the catalogue: data folder, daily backup, connection, migration, FTS check.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "db/database.h"
#include "util/error.h"

namespace quorvel::db {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Creates the data folder, makes the day's backup, opens database.db, switches foreign
// keys on, migrates, and sets the shared handle. `now` is the clock for backup names.
Result<Database*> InitDB(const Clock& now = {});

// Copies database.db to backups/backup_YYYYMMDD_HHMMSS.db (local time) unless a copy of
// today exists, then keeps the five newest. The copy is written as
// ".backup_YYYYMMDD_HHMMSS.db.part" (neither the day's prefix nor ".db", so it never counts
// as a backup nor takes a rotation slot) and renamed when complete; a failed copy is
// removed, leftovers of an interrupted one at the next run. A journal that a crash left
// beside database.db is settled through SQLite first, so the copy is never half a
// transaction. Never fails; only logs.
void backupDatabase(const std::filesystem::path& dataDir, std::chrono::system_clock::time_point now);

// Creates or truncates dst (0666 before umask) and syncs it before closing.
Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);
// Deletes the oldest "*.db" files (byte order of names) beyond `keep`.
void rotateBackups(const std::filesystem::path& dir, size_t keep);

// Brings any older schema up to date; every step is idempotent.
Status migrate(Database& db);
// Whether table has column (letter case ignored). table is always one of our own names.
Result<bool> columnExists(Database& db, std::string_view table, std::string_view column);
// Rebuilds spots_fts when its document count differs from the spots count.
Status ensureFTSConsistent(Database& db);

}  // namespace quorvel::db
