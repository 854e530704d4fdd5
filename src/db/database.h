// The one database connection of the process and the only code that sees SQLite's types.
//
// Discipline: one connection, statements serialised by a (recursive) mutex. query()
// reads the whole result set into Rows before it returns, so no reader can leave a result
// set open while issuing the next statement. A Transaction holds the mutex from BEGIN to
// COMMIT/ROLLBACK, so other threads' statements wait until it ends.
//
// DATE, DATETIME and TIMESTAMP columns: a TEXT value that reads as a point in time is
// handed over as its RFC 3339 text (2026-03-15 09:30:12 -> 2026-03-15T09:30:12Z).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::db {

struct Blob {
  std::string bytes;
};

// A column value as the database holds it.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// A bound parameter. Texts are bound as TEXT, Blobs as BLOB, nullptr as NULL. A text
// passed as an rvalue string is owned by the Param; other texts are borrowed.
struct Param {
  std::variant<std::monostate, int64_t, double, std::string_view, std::string, Blob> v;
  Param(std::nullptr_t) : v(std::monostate{}) {}
  Param(int x) : v(static_cast<int64_t>(x)) {}
  Param(long x) : v(static_cast<int64_t>(x)) {}
  Param(long long x) : v(static_cast<int64_t>(x)) {}
  Param(double x) : v(x) {}
  Param(const char* s) : v(std::string_view(s)) {}
  Param(std::string_view s) : v(s) {}
  Param(const std::string& s) : v(std::string_view(s)) {}
  Param(std::string&& s) : v(std::move(s)) {}
  Param(Blob b) : v(std::move(b)) {}
  template <class T>
  Param(const std::optional<T>& o) : Param(o ? Param(*o) : Param(nullptr)) {}
};

class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& value(size_t i) const { return cols_[i]; }
  Value& value(size_t i) { return cols_[i]; }
  bool isNull(size_t i) const { return std::holds_alternative<std::monostate>(cols_[i]); }
  // Text of a TEXT or BLOB column; numbers are printed; NULL gives nullopt.
  std::optional<std::string> text(size_t i) const;
  // Moves a TEXT column's text out (empty for NULL); other kinds as text().
  std::string takeText(size_t i);
  int64_t int64(size_t i) const;  // 0 for NULL, numeric conversion otherwise
  double real(size_t i) const;

 private:
  std::vector<Value> cols_;
};

using Rows = std::vector<Row>;

// The current row of a statement being stepped by Database::each: valid only inside the
// callback, its texts are views into SQLite's buffers. Lets a reader of many rows build
// its records straight from the columns, without a Row per row in between.
class RowCursor {
 public:
  size_t size() const;
  bool isNull(size_t i) const;
  int64_t int64(size_t i) const;
  // Bytes of a TEXT or BLOB column, SQLite's text of a number, empty for NULL. Not
  // converted for date columns (see isDateColumn).
  std::string_view text(size_t i) const;
  // The column as query() would hand it, date conversion included.
  Value value(size_t i) const;
  // Declared DATE, DATETIME or TIMESTAMP.
  bool isDateColumn(size_t i) const;

 private:
  friend class Database;
  RowCursor(sqlite3_stmt* stmt, const std::vector<bool>* dateColumns) : stmt_(stmt), dateColumns_(dateColumns) {}
  sqlite3_stmt* stmt_;
  const std::vector<bool>* dateColumns_;
};

struct RunResult {
  int64_t changes = 0;
  int64_t lastInsertId = 0;
};

class Transaction;

// What a connection's file held at a moment: two equal stamps of the same open database
// mean no row was written in between, by this connection or by another. Writes that were
// rolled back still count, so equal stamps never hide a change.
struct ContentStamp {
  uint64_t connection = 0;
  int64_t changes = 0;
  int64_t dataVersion = 0;
  bool operator==(const ContentStamp&) const = default;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the file. The error is SQLite's text.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);

  // Runs a script of statements without parameters.
  Status exec(std::string_view sql);
  // Runs one statement; the result has the changed rows and the last inserted row id.
  Result<RunResult> run(std::string_view sql, std::initializer_list<Param> params = {});
  Result<RunResult> run(std::string_view sql, const std::vector<Param>& params);
  // Runs one statement and reads all its rows.
  Result<Rows> query(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Rows> query(std::string_view sql, const std::vector<Param>& params);
  // Steps through the rows, calling fn for each until it returns false. The statement is
  // open meanwhile, so fn must not use the database. The error is SQLite's text.
  Status each(std::string_view sql, std::initializer_list<Param> params,
              const std::function<bool(const RowCursor&)>& fn);
  Status each(std::string_view sql, const std::vector<Param>& params,
              const std::function<bool(const RowCursor&)>& fn);
  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> queryRow(std::string_view sql, std::initializer_list<Param> params = {});

  Result<ContentStamp> contentStamp();

  // BEGIN; the Transaction keeps the connection for its thread until commit or rollback.
  Result<Transaction> begin();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class Transaction;
  Database(sqlite3* handle, std::filesystem::path path);

  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    std::vector<bool> dateColumns;  // declared DATE/DATETIME/TIMESTAMP
  };
  Result<Prepared*> prepare(std::string_view sql);
  Status bind(sqlite3_stmt* stmt, const Param* params, size_t count);
  Result<RunResult> runLocked(std::string_view sql, const Param* params, size_t count);
  Result<Rows> queryLocked(std::string_view sql, const Param* params, size_t count);
  Status eachLocked(std::string_view sql, const Param* params, size_t count,
                    const std::function<bool(const RowCursor&)>& fn);
  std::string errmsg() const;

  sqlite3* handle_;
  std::filesystem::path path_;
  uint64_t serial_;  // tells this connection from an earlier one at the same address
  std::recursive_mutex mu_;  // guards handle_ and cache_
  std::unordered_map<std::string, Prepared> cache_;
};

// An open transaction. Destroying it without commit() rolls back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // COMMIT; on failure the transaction is rolled back and SQLite's error returned.
  Status commit();
  void rollback();

 private:
  friend class Database;
  Transaction(Database* db, std::unique_lock<std::recursive_mutex> lock) : db_(db), lock_(std::move(lock)) {}
  Database* db_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool done_ = false;
};

// The process-wide handle, set by InitDB. nullptr before.
Database* instance();
void setInstance(std::unique_ptr<Database> db);
// The handle, or "database instance is not initialized".
Result<Database*> require();

}  // namespace quorvel::db
