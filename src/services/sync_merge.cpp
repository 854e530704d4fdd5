#include "services/sync_merge.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/spots_repo.h"
#include "db/tours_repo.h"
#include "logger/logger.h"
#include "util/json_bounded.h"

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

template <size_t N>
bool oneOf(const std::string& v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Why the store must not take this spot, or empty. The table's checks would refuse most
// of it too, but only after the lookup; this names the field.
std::string spotProblem(const Spot& s) {
  if (s.ID <= 0) return "invalid id";
  if (s.Codename.find_first_not_of(" \t\r\n") == std::string::npos) return "codename is missing";
  if (!oneOf(s.Category, enums::kCategory)) return fmt::format("invalid category \"{}\"", s.Category);
  if (!oneOf(s.Status, enums::kStatus)) return fmt::format("invalid status \"{}\"", s.Status);
  if (!oneOf(s.DangerLevel, enums::kDangerLevel)) return fmt::format("invalid danger_level \"{}\"", s.DangerLevel);
  if (!oneOf(s.Accessibility, enums::kAccessibility))
    return fmt::format("invalid accessibility \"{}\"", s.Accessibility);
  if (!s.SubStatus.empty() && !oneOf(s.SubStatus, enums::kSubStatus))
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

// One value as the JSON writer prints it (escapes, invalid UTF-8 replaced, number form).
template <class T>
void appendValue(std::string& out, const T& v) {
  out += json(v).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Plain ASCII without quote, backslash or control bytes needs no escaping; anything else
// goes through the writer.
void appendValue(std::string& out, const std::string& v) {
  bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(v).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += v;
  out += '"';
}

void appendValue(std::string& out, int64_t v) { out += std::to_string(v); }

// A spot exactly as json(spot).dump() writes it (keys in the writer's sorted order),
// without building an object per spot: the list of a large catalogue costs a fraction.
void appendSpot(std::string& out, const Spot& s) {
  auto field = [&](const char* key, const auto& v, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    appendValue(out, v);
  };
  out += '{';
  field("accessibility", s.Accessibility, true);
  field("cadastral_id", s.CadastralID);
  field("category", s.Category);
  field("codename", s.Codename);
  field("created_at", s.CreatedAt.rfc3339());
  field("danger_level", s.DangerLevel);
  field("history_chronicle", s.HistoryChronicle);
  field("id", s.ID);
  field("latitude", s.Latitude);
  field("longitude", s.Longitude);
  field("notes_markdown", s.NotesMarkdown);
  field("owner_info", s.OwnerInfo);
  field("real_name", s.RealName);
  field("status", s.Status);
  field("sub_status", s.SubStatus);
  field("updated_at", s.UpdatedAt.rfc3339());
  out += '}';
}

}  // namespace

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
  auto spotList = spots::GetAllSpots();
  if (!spotList) return std::unexpected(spotList.error());
  auto tourList = tours::GetAllTours();
  if (!tourList) return std::unexpected(tourList.error());
  auto tombList = GetAllTombstones();
  if (!tombList) return std::unexpected(tombList.error());
  std::string out = "{\"spots\":";
  out += EncodeSpotList(*spotList);
  out += ",\"tours\":";
  out += listText(json(*tourList));
  out += ",\"tombstones\":";
  out += listText(json(*tombList));
  out += "}\n";
  if (records) *records = static_cast<int64_t>(spotList->size() + tourList->size() + tombList->size());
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
      if (auto st = spots::DeleteSpot(t.RecordID); !st) {
        log::warn("[Sync] tombstone delete spot skipped", {{"id", t.RecordID}, {"err", st.error().message}});
      } else {
        ++report.deleted;
      }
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
