/*
 * Wraps one SQLite connection behind a mutex. Public calls take mu_ and hand over to a Locked
 * helper; run, query and each all end in eachLocked, which fetches a cached statement, binds,
 * steps and resets it. A Transaction takes the lock over from begin and holds it until it commits
 * or rolls back. One Database can also be published as the process-wide instance, which
 * setInstance owns and instance() reads without a lock.
 */
#include "db/database.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include <sqlite3.h>

#include "util/timestamp.h"

namespace quorvel::db {
namespace {

std::unique_ptr<Database> gInstance;
// Readers load this pointer; gInstance only holds the ownership.
std::atomic<Database*> gInstancePtr{nullptr};

// The declared type is null for a result column that is an expression, which therefore never
// counts as a date. The whole name must match, in any letter case.
bool isDateType(const char* declType) {
  if (!declType) return false;
  return strcasecmp(declType, "DATE") == 0 || strcasecmp(declType, "DATETIME") == 0 ||
         strcasecmp(declType, "TIMESTAMP") == 0;
}

std::string numberText(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    char buf[64];
    // 17 significant digits let a double survive the trip through text, at the price of 0.1
    // showing as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  return {};
}

}  // namespace

std::optional<std::string> Row::text(size_t i) const {
  const Value& v = cols_[i];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return numberText(v);
}

// Moves a string out of the row, so read such a column only once. NULL becomes an empty string
// here, where text() gives nullopt.
std::string Row::takeText(size_t i) {
  Value& v = cols_[i];
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return text(i).value_or(std::string());
}

// Converts leniently and never reports an error: 2.7 gives 2, the text "12abc" gives 12, "abc"
// gives 0, and NULL or a blob gives 0.
int64_t Row::int64(size_t i) const {
  const Value& v = cols_[i];
  if (auto* x = std::get_if<int64_t>(&v)) return *x;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Row::real(size_t i) const {
  const Value& v = cols_[i];
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* x = std::get_if<int64_t>(&v)) return static_cast<double>(*x);
  // Reads the leading number and ignores what follows, so "3.5 km" gives 3.5 and text without a
  // number gives 0.
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

size_t RowCursor::size() const { return static_cast<size_t>(sqlite3_column_count(stmt_)); }

bool RowCursor::isNull(size_t i) const { return sqlite3_column_type(stmt_, static_cast<int>(i)) == SQLITE_NULL; }

int64_t RowCursor::int64(size_t i) const { return sqlite3_column_int64(stmt_, static_cast<int>(i)); }

// The view points into SQLite's own memory and ends with the next step or reset of the statement,
// so copy what must outlive the callback.
std::string_view RowCursor::text(size_t i) const {
  const int col = static_cast<int>(i);
  if (sqlite3_column_type(stmt_, col) == SQLITE_BLOB) {
    const char* b = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    // SQLite returns a null pointer for a blob of length zero.
    return b ? std::string_view(b, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
  }
  // The text must be fetched before its length: this call may convert the value, and
  // sqlite3_column_bytes then counts the converted form. NULL gives an empty view.
  const char* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return t ? std::string_view(t, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}

bool RowCursor::isDateColumn(size_t i) const { return (*dateColumns_)[i]; }

Value RowCursor::value(size_t i) const {
  const int col = static_cast<int>(i);
  // The type is read first, since SQLite leaves it undefined once a column has been converted.
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_TEXT: {
      std::string_view t = text(i);
      // Text in a date column comes out as RFC 3339 when it can be parsed and as stored otherwise.
      // text() skips this step and gives the stored form.
      if (isDateColumn(i)) {
        if (auto ts = timestamp::parseColumnText(t)) return ts->rfc3339();
      }
      return std::string(t);
    }
    case SQLITE_BLOB: return Blob{std::string(text(i))};
    default: return std::monostate{};
  }
}

Database::Database(sqlite3* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {
  // Numbers each opened connection from 1, so stamps of two connections differ even when their
  // change counts happen to agree.
  static std::atomic<uint64_t> opened{0};
  serial_ = ++opened;
}

Result<ContentStamp> Database::contentStamp() {
  std::lock_guard lock(mu_);
  // data_version moves with other connections' commits, total_changes with this one's rows.
  auto version = queryLocked("PRAGMA data_version", nullptr, 0);
  if (!version) return std::unexpected(version.error());
  if (version->empty()) return fail("PRAGMA data_version returned no row");
  return ContentStamp{serial_, sqlite3_total_changes64(handle_), version->front().int64(0)};
}

Database::~Database() {
  // sqlite3_close_v2 keeps a connection alive while statements remain on it, so the cached ones go
  // first.
  for (auto& [sql, p] : cache_) sqlite3_finalize(p.stmt);
  sqlite3_close_v2(handle_);
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
  sqlite3* h = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so calls on the handle rely on mu_.
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. It carries the message, so it is read
    // before the close; closing a null handle does nothing.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return fail(msg);
  }
  sqlite3_extended_result_codes(h, 0);
  return std::unique_ptr<Database>(new Database(h, path));
}

std::string Database::errmsg() const { return sqlite3_errmsg(handle_); }

Status Database::exec(std::string_view sql) {
  std::lock_guard lock(mu_);
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. It runs all
  // statements in the text and bypasses the cache.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(handle_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

// The cache is keyed by the exact SQL text, so pass values as parameters: each different text adds
// another entry.
Result<Database::Prepared*> Database::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) return &it->second;
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled, and the rest is ignored because no tail
  // pointer is given. Scripts belong in exec.
  int rc = sqlite3_prepare_v3(handle_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return fail(errmsg());
  Prepared p;
  p.stmt = stmt;
  int n = sqlite3_column_count(stmt);
  p.dateColumns.resize(static_cast<size_t>(n));
  // Declared types are looked up once per statement here, not per row.
  for (int i = 0; i < n; ++i) p.dateColumns[static_cast<size_t>(i)] = isDateType(sqlite3_column_decltype(stmt, i));
  return &cache_.emplace(std::move(key), std::move(p)).first->second;
}

Status Database::bind(sqlite3_stmt* stmt, const Param* params, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // SQLite counts parameters from 1.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
            // SQLITE_STATIC means SQLite keeps the pointer and copies nothing, so params must stay
            // alive until eachLocked clears the bindings.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt, idx, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
          }
        },
        params[i].v);
    if (rc != SQLITE_OK) return fail(errmsg());
  }
  return {};
}

Result<RunResult> Database::runLocked(std::string_view sql, const Param* params, size_t count) {
  // Returning true steps through any rows the statement yields, so it runs to its end.
  if (auto r = eachLocked(sql, params, count, [](const RowCursor&) { return true; }); !r)
    return std::unexpected(r.error());
  // Both numbers belong to the connection and must be read before the lock is released. A
  // statement that changes no rows of its own, such as BEGIN, leaves the values of an earlier one.
  return RunResult{sqlite3_changes64(handle_), sqlite3_last_insert_rowid(handle_)};
}

Result<Rows> Database::queryLocked(std::string_view sql, const Param* params, size_t count) {
  Rows rows;
  auto r = eachLocked(sql, params, count, [&rows](const RowCursor& c) {
    std::vector<Value> cols;
    const size_t n = c.size();
    cols.reserve(n);
    // Each value is copied out, so the rows stay usable after the statement is reset.
    for (size_t i = 0; i < n; ++i) cols.push_back(c.value(i));
    rows.emplace_back(std::move(cols));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return rows;
}

// Runs one statement with mu_ already held by the caller. Equal SQL text means the same cached
// statement, so fn must not run this SQL again while it is being stepped.
Status Database::eachLocked(std::string_view sql, const Param* params, size_t count,
                            const std::function<bool(const RowCursor&)>& fn) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  Prepared& p = **prepared;
  sqlite3_stmt* stmt = p.stmt;
  if (auto b = bind(stmt, params, count); !b) {
    // Earlier parameters may already be bound when a later one fails, and the cached statement
    // must not keep pointers to them.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return std::unexpected(b.error());
  }
  RowCursor cursor(stmt, &p.dateColumns);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!fn(cursor)) {
      // Stopping early at the wish of fn counts as success.
      rc = SQLITE_DONE;
      break;
    }
  }
  // The message is taken before the reset, because later SQLite calls can replace it.
  std::string err = rc == SQLITE_DONE ? std::string() : errmsg();
  // The reset also ends the read a SELECT holds open, which matters when fn stopped early.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) return fail(err);
  return {};
}

Status Database::each(std::string_view sql, std::initializer_list<Param> params,
                      const std::function<bool(const RowCursor&)>& fn) {
  // The lock covers the whole iteration, so a slow fn keeps other threads waiting.
  std::lock_guard lock(mu_);
  return eachLocked(sql, params.begin(), params.size(), fn);
}

Status Database::each(std::string_view sql, const std::vector<Param>& params,
                      const std::function<bool(const RowCursor&)>& fn) {
  std::lock_guard lock(mu_);
  return eachLocked(sql, params.data(), params.size(), fn);
}

Result<RunResult> Database::run(std::string_view sql, std::initializer_list<Param> params) {
  std::lock_guard lock(mu_);
  return runLocked(sql, params.begin(), params.size());
}

Result<RunResult> Database::run(std::string_view sql, const std::vector<Param>& params) {
  std::lock_guard lock(mu_);
  return runLocked(sql, params.data(), params.size());
}

Result<Rows> Database::query(std::string_view sql, std::initializer_list<Param> params) {
  std::lock_guard lock(mu_);
  return queryLocked(sql, params.begin(), params.size());
}

Result<Rows> Database::query(std::string_view sql, const std::vector<Param>& params) {
  std::lock_guard lock(mu_);
  return queryLocked(sql, params.data(), params.size());
}

Result<std::optional<Row>> Database::queryRow(std::string_view sql, std::initializer_list<Param> params) {
  // Reads the full result and keeps the first row, so limit the SQL when many rows could match. No
  // row is an empty optional, not an error.
  auto rows = query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

Result<Transaction> Database::begin() {
  std::unique_lock lock(mu_);
  if (auto r = runLocked("BEGIN", nullptr, 0); !r) return std::unexpected(r.error());
  // The lock moves into the Transaction, so calls from other threads wait until it ends. If BEGIN
  // fails, the lock is released on return.
  return Transaction(this, std::move(lock));
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), done_(other.done_) {
  // Marks the source as finished, so its destructor does not roll back the transaction that has
  // moved on.
  other.done_ = true;
}

// Leaving the scope without a commit undoes the changes; after a commit this does nothing.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (done_) return fail("transaction has already been committed or rolled back");
  auto r = db_->runLocked("COMMIT", nullptr, 0);
  if (!r) {
    // A failed COMMIT can leave the transaction open. r already holds the COMMIT error, so that is
    // what the caller sees.
    rollback();
    return std::unexpected(r.error());
  }
  done_ = true;
  lock_.unlock();
  return {};
}

void Transaction::rollback() {
  if (done_) return;
  done_ = true;
  // After some errors, such as a full disk, SQLite rolls back by itself and returns to autocommit;
  // another ROLLBACK would then fail.
  if (sqlite3_get_autocommit(db_->handle_) == 0) (void)db_->runLocked("ROLLBACK", nullptr, 0);
  if (lock_.owns_lock()) lock_.unlock();
}

Database* instance() { return gInstancePtr.load(std::memory_order_acquire); }

void setInstance(std::unique_ptr<Database> db) {
  // The new pointer is published before the assignment below destroys the old Database. Pointers
  // handed out earlier end there, so their users must be finished by then. Passing null withdraws
  // the instance, and require() then reports an error.
  gInstancePtr.store(db.get(), std::memory_order_release);
  gInstance = std::move(db);
}

Result<Database*> require() {
  Database* db = instance();
  if (!db) return fail("database instance is not initialized");
  return db;
}

}  // namespace quorvel::db
