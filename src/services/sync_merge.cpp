#include "services/sync_merge.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/media_repo.h"
#include "db/spot_rows.h"
#include "db/spots_repo.h"
#include "db/tours_repo.h"
#include "logger/logger.h"
#include "services/media_service.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/threads.h"

namespace quorvel::sync {
namespace {

using nlohmann::json;

bool later(const Timestamp& a, const Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
}

// A list as the peer expects it: empty is null.
std::string listText(const json& list) {
  return list.empty() ? "null" : list.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Ids travel as integers; a fraction or a value past int64 would be cut silently (or
// worse) by the conversion, so such a body is refused as a whole.
bool idsAreIntegers(const json& j) {
  if (j.is_array()) return std::all_of(j.begin(), j.end(), idsAreIntegers);
  if (!j.is_object()) return true;
  for (const char* key : {"id", "record_id"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    } else if (!it->is_number_integer()) {
      return false;
    }
  }
  for (const auto& [key, value] : j.items()) {
    if ((value.is_array() || value.is_object()) && !idsAreIntegers(value)) return false;
  }
  return true;
}

// Why the store must not take this spot, or empty. The table's checks would refuse most
// of it too, but only after the lookup; this names the field.
std::string spotProblem(const Spot& s) {
  if (s.ID <= 0) return "invalid id";
  if (s.Codename.find_first_not_of(" \t\r\n") == std::string::npos) return "codename is missing";
  if (!enums::oneOf(s.Category, enums::kCategory)) return fmt::format("invalid category \"{}\"", s.Category);
  if (!enums::oneOf(s.Status, enums::kStatus)) return fmt::format("invalid status \"{}\"", s.Status);
  if (!enums::oneOf(s.DangerLevel, enums::kDangerLevel))
    return fmt::format("invalid danger_level \"{}\"", s.DangerLevel);
  if (!enums::oneOf(s.Accessibility, enums::kAccessibility))
    return fmt::format("invalid accessibility \"{}\"", s.Accessibility);
  if (!s.SubStatus.empty() && !enums::oneOf(s.SubStatus, enums::kSubStatus))
    return fmt::format("invalid sub_status \"{}\"", s.SubStatus);
  return {};
}

Result<bool> tombstoned(std::string_view type, int64_t id) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto row = (*db)->queryRow("SELECT 1 FROM tombstones WHERE record_type = ? AND record_id = ? LIMIT 1", {type, id});
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

// One posted record: lookup, newer-wins, deleted-here check, store.
template <class Record, class Lookup, class Upsert>
void mergeRecord(const Record& rec, std::string_view type, Lookup lookup, Upsert upsert, MergeReport& report) {
  auto recordError = [&](std::string text, const char* message) {
    log::error(message, {{"record", text}});
    report.errors.push_back(std::move(text));
  };
  auto local = lookup(rec.ID);
  if (!local) {
    recordError(fmt::format("{} {}: db lookup failed: {}", type, rec.ID, local.error().message), "[Sync] lookup failed");
    return;
  }
  if (local->has_value()) {
    if (!later(rec.UpdatedAt, (*local)->UpdatedAt)) {
      ++report.keptLocal;
      return;
    }
  } else {
    auto gone = tombstoned(type, rec.ID);
    if (!gone) {
      // Without an answer the record might be one deleted here: it is not brought back.
      recordError(fmt::format("{} {}: tombstone lookup failed: {}", type, rec.ID, gone.error().message),
                  "[Sync] lookup failed");
      return;
    }
    if (*gone) {
      ++report.skippedDeleted;
      return;
    }
  }
  if (auto st = upsert(rec); !st) {
    recordError(fmt::format("{} {}: {}", type, rec.ID, st.error().message), "[Sync] upsert failed");
    return;
  }
  ++report.stored;
}

// Text that is not UTF-8 goes through the writer itself, whose replacement of broken
// bytes is not worth repeating.
void appendValue(std::string& out, const std::string& v) {
  if (!jsonutil::appendString(out, v)) out += json(v).dump(-1, ' ', false, json::error_handler_t::replace);
}

void appendValue(std::string& out, int64_t v) { jsonutil::appendInteger(out, v); }

void appendValue(std::string& out, double v) { jsonutil::appendNumber(out, v); }

void appendValue(std::string& out, const Timestamp& t) { appendValue(out, t.rfc3339()); }

// Calls f(i, value) for a spot's values in the order of its sorted keys (kSpotTableColumns).
template <class F>
void visitSpotFields(const Spot& s, F&& f) {
  f(0, s.Accessibility);
  f(1, s.CadastralID);
  f(2, s.Category);
  f(3, s.Codename);
  f(4, s.CreatedAt);
  f(5, s.DangerLevel);
  f(6, s.HistoryChronicle);
  f(7, s.ID);
  f(8, s.Latitude);
  f(9, s.Longitude);
  f(10, s.NotesMarkdown);
  f(11, s.OwnerInfo);
  f(12, s.RealName);
  f(13, s.Status);
  f(14, s.SubStatus);
  f(15, s.UpdatedAt);
}

// The keys with their quotes and separators, written once.
const std::array<std::string, kSpotTableColumns.size()> kObjectKeys = [] {
  std::array<std::string, kSpotTableColumns.size()> keys;
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = fmt::format("{}\"{}\":", i ? ',' : '{', kSpotTableColumns[i]);
  return keys;
}();

// A spot exactly as json(spot).dump() writes it (keys in the writer's sorted order),
// without building an object per spot: the list of a large catalogue costs a fraction.
void appendSpot(std::string& out, const Spot& s) {
  visitSpotFields(s, [&](size_t i, const auto& v) {
    out += kObjectKeys[i];
    appendValue(out, v);
  });
  out += '}';
}

// Bytes of the last catalogue written, to size the next one's buffer.
std::atomic<size_t> lastListBytes{0};

// The catalogue as GetAllSpots lists it, appended to out row by row as the rows are read:
// no list of spots in between, one spot's fields reused for every row.
Status appendStoredSpots(db::Database& db, std::string& out, size_t& count) {
  static const std::string sql = fmt::format("SELECT {} FROM spots ORDER BY codename ASC", spots::detail::kSpotColumns);
  const auto keys = crypto::snapshot();
  crypto::CipherBatch batch(*keys);
  const size_t hint = lastListBytes.load(std::memory_order_relaxed);
  out.reserve(out.size() + hint + hint / 32 + 256);
  const size_t start = out.size();
  out += '[';
  Spot spot;
  size_t n = 0;
  std::optional<Error> rowError;
  auto st = db.each(sql, {}, [&](const db::RowCursor& row) {
    if (auto r = spots::detail::readSpotRow(row, spots::detail::kListFormat, *keys, spot); !r) {
      rowError = std::move(r.error());
      return false;
    }
    if (n++) out += ',';
    appendSpot(out, spot);
    return true;
  });
  if (!st) return wrap("failed to query spots", st.error());
  if (rowError) return std::unexpected(std::move(*rowError));
  if (n == 0) {
    out.resize(start);
    out += "null";
  } else {
    out += ']';
  }
  lastListBytes.store(out.size() - start, std::memory_order_relaxed);
  count = n;
  return {};
}

}  // namespace

// From this many spots on the table is written by two threads.
constexpr size_t kTableRowsForTwoWriters = 4096;

std::string EncodeSpotTable(const SpotTable& table) {
  // One pass over the spots, each value appended to its column's text; a keyed column gets
  // its text's position, and the text itself once, in its keys.
  std::array<std::string, kSpotTableColumns.size()> columns, keys;
  std::array<std::unordered_map<std::string, size_t>, kSpotTableColumns.size()> positions;
  // Writes the columns whose index has the given remainder modulo `groups`.
  auto write = [&](size_t group, size_t groups) {
    for (size_t row = 0; row < table.Rows.size(); ++row) {
      visitSpotFields(table.Rows[row], [&](size_t i, const auto& v) {
        if (i % groups != group) return;
        if (row) columns[i] += ',';
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          if (kSpotTableKeyed[i]) {
            auto [at, added] = positions[i].try_emplace(v, positions[i].size());
            if (added) {
              if (at->second) keys[i] += ',';
              appendValue(keys[i], v);
            }
            appendValue(columns[i], static_cast<int64_t>(at->second));
            return;
          }
        }
        appendValue(columns[i], v);
      });
    }
  };
  // A long table's columns are written on two cores, every other column each: the columns
  // share nothing, and alternate columns weigh about the same.
  if (table.Rows.size() >= kTableRowsForTwoWriters && threads::cores() > 1) {
    auto other = threads::beside(write, size_t{1}, size_t{2});
    write(0, 2);
    other.get();
  } else {
    write(0, 1);
  }
  size_t size = 256;
  for (size_t i = 0; i < columns.size(); ++i) size += columns[i].size() + keys[i].size() + 24;
  std::string out;
  out.reserve(size);
  out += "{\"columns\":[";
  for (size_t i = 0; i < kSpotTableColumns.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += kSpotTableColumns[i];
    out += '"';
  }
  out += "],\"values\":[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    if (kSpotTableKeyed[i]) out += "{\"index\":";
    out += '[';
    out += columns[i];
    out += ']';
    if (kSpotTableKeyed[i]) {
      out += ",\"keys\":[";
      out += keys[i];
      out += "]}";
    }
  }
  out += "]}";
  return out;
}

std::string EncodeSpotList(const std::vector<Spot>& list) {
  if (list.empty()) return "null";
  std::string out;
  out.reserve(list.size() * 512);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendSpot(out, list[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<Tombstone>> GetAllTombstones() {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  std::vector<Tombstone> out;
  auto st = (*db)->each("SELECT id, record_type, record_id, deleted_at FROM tombstones ORDER BY deleted_at ASC, id ASC",
                        {}, [&](const db::RowCursor& row) {
                          Tombstone t;
                          t.ID = row.int64(0);
                          t.RecordType = std::string(row.text(1));
                          t.RecordID = row.int64(2);
                          t.DeletedAt = spots::ParseTimestamp(row.text(3));
                          out.push_back(std::move(t));
                          return true;
                        });
  if (!st) return wrap("failed to read tombstones", st.error());
  return out;
}

Result<std::string> EncodeLocalPayload(int64_t* records) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  std::string out = "{\"spots\":";
  size_t spotCount = 0;
  if (auto st = appendStoredSpots(**db, out, spotCount); !st) return std::unexpected(st.error());
  auto tourList = tours::GetAllTours();
  if (!tourList) return std::unexpected(tourList.error());
  auto tombList = GetAllTombstones();
  if (!tombList) return std::unexpected(tombList.error());
  out += ",\"tours\":";
  out += listText(json(*tourList));
  out += ",\"tombstones\":";
  out += listText(json(*tombList));
  out += "}\n";
  if (records) *records = static_cast<int64_t>(spotCount + tourList->size() + tombList->size());
  return out;
}

std::optional<SyncPayload> DecodePayload(std::string_view body) {
  json j = jsonutil::parseBounded(body);
  if (j.is_discarded() || !j.is_object() || !idsAreIntegers(j)) return std::nullopt;
  try {
    SyncPayload p;
    if (auto it = j.find("spots"); it != j.end() && !it->is_null()) it->get_to(p.spots);
    if (auto it = j.find("tours"); it != j.end() && !it->is_null()) it->get_to(p.tours);
    if (auto it = j.find("tombstones"); it != j.end() && !it->is_null()) it->get_to(p.tombstones);
    return p;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

MergeReport Merge(const SyncPayload& payload) {
  MergeReport report;
  report.received = static_cast<int64_t>(payload.spots.size() + payload.tours.size() + payload.tombstones.size());
  for (const Spot& s : payload.spots) {
    if (std::string problem = spotProblem(s); !problem.empty()) {
      std::string text = fmt::format("spot {}: {}", s.ID, problem);
      log::error("[Sync] upsert failed", {{"record", text}});
      report.errors.push_back(std::move(text));
      continue;
    }
    mergeRecord(s, "spot", spots::GetSpotByID, spots::SyncUpsertSpot, report);
  }
  for (const Tour& t : payload.tours) {
    if (t.ID <= 0) {
      std::string text = fmt::format("tour {}: invalid id", t.ID);
      log::error("[Sync] upsert failed", {{"record", text}});
      report.errors.push_back(std::move(text));
      continue;
    }
    mergeRecord(t, "tour", tours::GetTourByID, tours::SyncUpsertTour, report);
  }
  for (const Tombstone& t : payload.tombstones) {
    if (t.RecordType == "spot") {
      // The rows go with the spot, so the paths of its files are read first; the files
      // and the spot's folder follow once the spot is gone, as for a deletion on the page.
      std::vector<std::string> paths;
      if (auto rows = media::GetMediaForSpot(t.RecordID))
        for (const auto& m : *rows) paths.push_back(m.FilePath);
      if (auto st = spots::DeleteSpot(t.RecordID); !st) {
        log::warn("[Sync] tombstone delete spot skipped", {{"id", t.RecordID}, {"err", st.error().message}});
        continue;
      }
      ++report.deleted;
      if (auto st = MediaService{}.RemoveSpotFiles(t.RecordID, paths); !st)
        log::warn("[Sync] media of deleted spot left", {{"id", t.RecordID}, {"err", st.error().message}});
    } else if (t.RecordType == "tour") {
      if (auto st = tours::DeleteTour(t.RecordID); !st) {
        log::warn("[Sync] tombstone delete tour skipped", {{"id", t.RecordID}, {"err", st.error().message}});
      } else {
        ++report.deleted;
      }
    }
  }
  return report;
}

int MergeStatusCode(const MergeReport& report) { return report.errors.empty() ? 200 : 207; }

std::string EncodeMergeAnswer(const MergeReport& report) {
  json j;
  if (report.errors.empty()) {
    j = {{"status", "success"}};
  } else {
    j = {{"errors", report.errors}, {"status", "partial"}};
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace quorvel::sync
