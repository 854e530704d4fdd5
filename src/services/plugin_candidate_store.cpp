/*
 * Keeps candidate places in a small SQLite file, filled by single inserts or by importing a whole
 * JSON export. A database call takes useMu_ shared, gets the handle from open(), which creates the
 * file and its tables when needed, and then runs its statement. An import parses and bounds the
 * file first, then sends each element through candidateOf and insertRow inside one transaction.
 * List goes the other way and checks every row before it becomes JSON. Where both locks are
 * needed, useMu_ comes before openMu_.
 */
#include "services/plugin_candidate_store.h"

#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "db/database.h"
#include "db/datadir.h"
#include "logger/logger.h"
#include "util/json_bounded.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace quorvel::services {

using nlohmann::json;

namespace {

// Runs on each fresh open, also over an existing file, hence IF NOT EXISTS. The last four columns
// may be NULL by this schema, but checkRow refuses such a row, so writers have to fill them.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS candidates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  tags TEXT,
  source TEXT,
  score INTEGER,
  last_seen TEXT
);
CREATE INDEX IF NOT EXISTS idx_candidates_coords ON candidates(latitude, longitude);
CREATE INDEX IF NOT EXISTS idx_candidates_score ON candidates(score);
)sql";

// A row with a known id is replaced as a whole, so importing the same export twice refreshes rows
// instead of doubling them. The column order must match the values in insertRow.
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO candidates (id, name, latitude, longitude, tags, source, score, last_seen) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Same order as the SELECT in List, because checkRow names a faulty column by its index.
constexpr const char* kColumns[] = {"id", "name", "latitude", "longitude", "tags", "source", "score", "last_seen"};

Status insertRow(db::Database& d, const PluginCandidate& c) {
  auto r = d.run(kInsert, {c.id, c.name, c.latitude, c.longitude, c.tags, c.source, c.score, c.lastSeen});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Changes ASCII letters only, independent of the locale, so the bytes of UTF-8 sequences pass
// through untouched.
std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// Exact, case-sensitive match. The type test must come before get_ref, which throws on a value
// that is no string.
bool holds(const json& tags, const char* key, std::string_view value) {
  auto it = tags.find(key);
  return it != tags.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Whatever the tag says counts here, only null does not; used for keys whose mere existence adds
// to the score.
bool present(const json& tags, const char* key) {
  auto it = tags.find(key);
  return it != tags.end() && !it->is_null();
}

// 0 also stands for a missing or non-numeric field; candidateOf builds its test for a missing
// position on that.
double numberOr0(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string nonEmptyText(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The element's id as the export writes it; nullopt skips the element.
std::optional<std::string> elementID(const json& el) {
  auto it = el.find("id");
  if (it == el.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // True for signed and unsigned numbers alike, so the getter is chosen by signedness; an id above
  // the int64 range would otherwise come out negative.
  if (it->is_number_integer()) {
    return it->is_number_unsigned() ? std::to_string(it->get<uint64_t>()) : std::to_string(it->get<int64_t>());
  }
  // Prints without exponent or fraction: an id written as 1.2e3 becomes "1200".
  if (it->is_number_float()) return fmt::format("{:.0f}", it->get<double>());
  return std::nullopt;
}

// One element of the export as a row; nullopt when it is skipped.
std::optional<PluginCandidate> candidateOf(const json& el, const std::string& today) {
  if (!el.is_object()) return std::nullopt;
  std::string type = nonEmptyText(el, "type");
  if (type.empty()) type = "node";
  auto id = elementID(el);
  if (!id) return std::nullopt;

  double lat = numberOr0(el, "lat");
  double lon = numberOr0(el, "lon");
  // Overpass gives ways and relations their position under "center" rather than at the top level.
  // Both values must be 0 to count as missing, so a node at latitude 0, longitude 9.5 is kept.
  if (lat == 0 && lon == 0) {
    auto center = el.find("center");
    if (center != el.end() && center->is_object()) {
      lat = numberOr0(*center, "lat");
      lon = numberOr0(*center, "lon");
    }
  }
  if (lat == 0 && lon == 0) return std::nullopt;

  PluginCandidate c;
  std::string name;
  std::string tagText;
  auto tags = el.find("tags");
  if (tags != el.end() && tags->is_object()) {
    c.score = importScore(*tags);
    name = nonEmptyText(*tags, "name");
    // Takes at most five text tags; skipped ones use up no place. The JSON object iterates in key
    // order, so {"ruins":"yes","name":"X","building":"barn"} gives "building:barn,ruins:yes".
    int taken = 0;
    for (auto it = tags->begin(); it != tags->end() && taken < 5; ++it) {
      if (!it->is_string() || it.key() == "name" || it.key() == "created_by") continue;
      if (taken++ > 0) tagText += ',';
      tagText += it.key() + ":" + it->get<std::string>();
    }
    if (name.empty()) name = nonEmptyText(*tags, "operator");
    if (name.empty()) name = nonEmptyText(*tags, "description");
  }
  // Last resort after name, operator and description, for example "WAY #123"; the name is
  // therefore never empty.
  if (name.empty()) name = upper(type) + " #" + *id;

  // The type belongs in the key because OSM numbers nodes, ways and relations separately: node 5
  // and way 5 are different places.
  c.id = "osm:" + type + ":" + *id;
  c.name = cutUtf8(name, kCandidateNameMaxBytes);
  c.latitude = lat;
  c.longitude = lon;
  c.tags = std::move(tagText);
  c.source = "OSM " + upper(type) + " #" + *id;
  c.lastSeen = today;
  return c;
}

// A column that does not hold what the candidate map needs fails the whole list.
Status checkRow(const db::RowCursor& row) {
  for (size_t i = 0; i < 8; ++i) {
    if (row.isNull(i)) return failf("failed to read candidate: column {} is NULL", kColumns[i]);
  }
  // SQLite may hold any type in a column whatever its declaration, so the stored value itself is
  // tested. Coordinates may be integers, which realOf converts; the score must be one, since List
  // reads it with int64.
  for (size_t i : {2, 3, 6}) {
    auto v = row.value(i);
    bool ok = std::holds_alternative<int64_t>(v) || (i != 6 && std::holds_alternative<double>(v));
    if (!ok) return failf("failed to read candidate: column {} is not a number", kColumns[i]);
  }
  return {};
}

// Reverses the comma join: "a:1,b:2" becomes ["a:1","b:2"]. Empty text gives an empty array, not
// an array with one empty string.
json splitTags(std::string_view text) {
  json out = json::array();
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(std::string(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// std::get throws on anything but a double here, so checkRow must have accepted the row first.
double realOf(const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

}  // namespace

// Each group of tags adds its points at most once, and the groups add up. A place with
// abandoned=yes, building=ruins and a name gets 10 + 8 + 1 = 19; the highest possible sum is 40.
int importScore(const json& tags) {
  if (!tags.is_object()) return 0;
  int score = 0;
  if (holds(tags, "abandoned", "yes") || holds(tags, "abandoned:building", "yes") ||
      holds(tags, "building:abandoned", "yes")) {
    score += 10;
  }
  if (holds(tags, "ruins", "yes") || holds(tags, "building:ruins", "yes") || holds(tags, "building", "ruins") ||
      holds(tags, "historic", "ruins")) {
    score += 8;
  }
  if (holds(tags, "railway", "abandoned") || holds(tags, "railway", "disused") || holds(tags, "railway", "razed")) {
    score += 8;
  }
  if (holds(tags, "disused", "yes") || holds(tags, "disused:building", "yes")) score += 6;
  if (present(tags, "military") || present(tags, "abandoned:military") || holds(tags, "landuse", "military")) {
    score += 3;
  }
  if (present(tags, "industrial") || holds(tags, "landuse", "industrial")) score += 2;
  if (!nonEmptyText(tags, "name").empty()) score += 1;
  if (present(tags, "wikipedia") || present(tags, "wikidata")) score += 2;
  return score;
}

std::string cutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    char32_t cp = 0;
    size_t len = utf8::decode(s, end, cp);
    // A step of zero bytes would keep the loop on the same spot forever.
    if (len == 0) len = 1;
    // The whole character has to fit: "aä" is three bytes, and cut to two it becomes "a".
    if (end + len > maxBytes) break;
    end += len;
  }
  return std::string(s.substr(0, end));
}

PluginCandidateStore::PluginCandidateStore(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}

PluginCandidateStore::~PluginCandidateStore() = default;

std::filesystem::path PluginCandidateStore::path() const {
  return (dataDir_.empty() ? db::dataDir() : dataDir_) / "osint_store.db";
}

Result<std::shared_ptr<db::Database>> PluginCandidateStore::open() {
  // Held through the whole opening, so two first calls at once cannot both open the file. Callers
  // already hold useMu_.
  std::lock_guard lock(openMu_);
  if (initialised_) {
    if (!db_) return fail("database connection is nil");
    return db_;
  }
  auto file = path();
  log::info("[APIGateway] initializing plugin data store", {{"path", file.string()}});
  auto opened = db::Database::open(file);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<db::Database> handle(std::move(*opened));
  if (auto st = handle->exec(kSchema); !st) return std::unexpected(st.error());
  // Set only after the schema ran: a failed attempt leaves both members as they were, and the next
  // call tries again.
  db_ = std::move(handle);
  initialised_ = true;
  return db_;
}

Result<json> PluginCandidateStore::List(const std::string& query, const std::string& category) {
  std::shared_lock use(useMu_);
  auto d = open();
  if (!d) return std::unexpected(d.error());

  // WHERE 1=1 lets each filter below be appended with AND, whichever of them is present.
  std::string sql = "SELECT id, name, latitude, longitude, tags, source, score, last_seen FROM candidates WHERE 1=1";
  std::vector<db::Param> params;
  if (!query.empty()) {
    sql += " AND (name LIKE ? OR tags LIKE ? OR source LIKE ?)";
    // Bound as a parameter, so quotes in the text cannot change the statement; % and _ in it still
    // act as LIKE wildcards.
    const std::string like = "%" + query + "%";
    for (int i = 0; i < 3; ++i) params.emplace_back(std::string(like));
  }
  if (!category.empty()) {
    sql += " AND tags LIKE ?";
    params.emplace_back(std::string("%" + category + "%"));
  }
  sql += " ORDER BY score DESC";

  json out = json::array();
  // Starts as success. The row callback can only return a bool, so its error leaves through this
  // variable and is looked at after the statement's own.
  Status bad;
  auto st = (*d)->each(sql, params, [&](const db::RowCursor& row) {
    if (onListRow) onListRow();
    bad = checkRow(row);
    if (!bad) return false;
    out.push_back({{"id", std::string(row.text(0))},
                   {"name", std::string(row.text(1))},
                   {"latitude", realOf(row.value(2))},
                   {"longitude", realOf(row.value(3))},
                   {"tags", splitTags(row.text(4))},
                   {"source", std::string(row.text(5))},
                   {"score", row.int64(6)},
                   {"lastSeen", std::string(row.text(7))}});
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (!bad) return std::unexpected(bad.error());
  return out;
}

Status PluginCandidateStore::Insert(const PluginCandidate& c) {
  std::shared_lock use(useMu_);
  auto d = open();
  if (!d) return std::unexpected(d.error());
  return insertRow(**d, c);
}

Status PluginCandidateStore::Clear() {
  std::shared_lock use(useMu_);
  auto d = open();
  if (!d) return std::unexpected(d.error());
  auto r = (*d)->run("DELETE FROM candidates");
  if (!r) return std::unexpected(r.error());
  return {};
}

Status PluginCandidateStore::Uninstall() {
  log::info("[APIGateway] uninstalling plugin data store");
  // Kept until the function returns, so no call can reopen the database between closing the handle
  // and deleting the files.
  std::unique_lock use(useMu_);  // waits for running calls: their statements end first
  {
    std::lock_guard lock(openMu_);
    db_.reset();  // the last owner: closes the connection here
    initialised_ = false;
  }
  auto file = path();
  log::info("[APIGateway] removing plugin database file", {{"path", file.string()}});
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return failf("failed to remove plugin database: {}", ec.message());
  // Leftovers of an interrupted transaction would be taken for the new file's own.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::remove(std::filesystem::path(file.string() + suffix), ec);
  }
  return {};
}

// Reading and parsing happen before useMu_ is taken, so a big file does not hold up Uninstall, and
// a refused one never touches the database.
Result<int64_t> PluginCandidateStore::ImportFile(const std::filesystem::path& file) {
  std::string text;
  {
    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    if (ec) return wrap("failed to read file", Error(ec.message()));
    if (!std::filesystem::is_regular_file(status)) return wrap("failed to read file", Error("not a regular file"));
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return wrap("failed to read file", Error(ec.message()));
    // Checked before the buffer is sized, so the limit also bounds the memory taken.
    if (size > kImportMaxFileBytes) {
      return failf("import file is too large ({} bytes; at most {} MiB)", size, kImportMaxFileBytes >> 20);
    }
    std::ifstream in(file, std::ios::binary);
    text.resize(size);
    // Asks for exactly the size measured above; a file that has shrunk since then ends in a read
    // error.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
      return wrap("failed to read file", Error("read error"));
    }
  }
  json doc = jsonutil::parseBounded(text);
  text = {};
  if (doc.is_discarded()) {
    return wrap("invalid JSON format", Error("the file is not JSON or is nested too deeply"));
  }
  if (!doc.is_object()) {
    return wrap("invalid JSON format", Error(fmt::format("expected an object, found {}", doc.type_name())));
  }
  auto elements = doc.find("elements");
  if (elements == doc.end() || !elements->is_array()) return fail("missing or invalid 'elements' array in JSON");
  if (elements->size() > kImportMaxElements) {
    return failf("too many elements in JSON: {} (at most {} per import)", elements->size(), kImportMaxElements);
  }

  std::shared_lock use(useMu_);
  auto d = open();
  if (!d) return std::unexpected(d.error());
  // Declared after the lock and the handle and so destroyed before them: a rollback on an early
  // return still has an open connection that Uninstall cannot close.
  auto tx = (*d)->begin();
  if (!tx) return std::unexpected(tx.error());
  // Taken once, so all rows of an import carry the same day even when it runs past midnight.
  const std::string today = Timestamp::nowLocal().sqlText().substr(0, 10);  // YYYY-MM-DD
  int64_t count = 0;
  for (const auto& el : *elements) {
    auto c = candidateOf(el, today);
    if (!c) continue;
    if (auto st = insertRow(**d, *c); !st) return std::unexpected(st.error());  // tx rolls back
    ++count;
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  // Counts writes, not distinct places: two elements with the same type and id count twice but
  // leave one row. Skipped elements are not counted.
  return count;
}

}  // namespace quorvel::services
