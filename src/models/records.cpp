/*
 * Converts the catalogue records to and from JSON through overloads that nlohmann::json finds by
 * argument type, so a tour converts its spots and a spot its timestamps with no explicit calls.
 * Writing builds a whole object from a record. Reading first insists on an object, then fills the
 * record key by key through one shared helper that passes over missing and null values. The spot
 * table is write-only: it goes through the single-spot conversion and turns the result from rows
 * into columns. No state is shared between calls.
 */
#include "models/records.h"

#include <map>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

// Leaves out untouched when the key is missing or null, so a freshly built record keeps its member
// defaults. Reading into a record already in use would keep its old values for those keys. A value
// of the wrong type, such as a text where a number belongs, throws from get_to.
template <class T>
void field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const Timestamp& t) { j = t.rfc3339(); }

// Null and the empty text both reset the time to zero. Through field() a null never gets here, so
// that branch serves direct conversions, such as a timestamp standing alone.
void from_json(const nlohmann::json& j, Timestamp& t) {
  if (j.is_null()) {
    t = Timestamp{};
    return;
  }
  // get_ref throws a type_error for anything but a string, so a bare number is refused rather than
  // read as a time.
  const auto& text = j.get_ref<const std::string&>();
  if (text.empty()) {
    t = Timestamp{};
    return;
  }
  auto parsed = timestamp::parseStoreText(text);
  // A text that does not parse becomes a json exception too, so callers need only one catch for
  // wrong types and bad times. t still holds its old value at this point.
  if (!parsed) throw nlohmann::json::other_error::create(501, "invalid timestamp \"" + text + "\"", &j);
  t = *parsed;
}

// These keys must cover kSpotTableColumns: the table conversion looks up each column here by name
// and throws if one is missing. A key added only here reaches single spots but not the table.
void to_json(nlohmann::json& j, const Spot& s) {
  j = nlohmann::json{{"id", s.ID},
                     {"codename", s.Codename},
                     {"real_name", s.RealName},
                     {"latitude", s.Latitude},
                     {"longitude", s.Longitude},
                     {"category", s.Category},
                     {"status", s.Status},
                     {"danger_level", s.DangerLevel},
                     {"accessibility", s.Accessibility},
                     {"notes_markdown", s.NotesMarkdown},
                     {"history_chronicle", s.HistoryChronicle},
                     {"sub_status", s.SubStatus},
                     {"owner_info", s.OwnerInfo},
                     {"cadastral_id", s.CadastralID},
                     {"created_at", s.CreatedAt},
                     {"updated_at", s.UpdatedAt}};
}

// values[c] belongs to columns[c] throughout. With no rows the column names are still written,
// each plain column is an empty array and each keyed one has empty "keys" and "index".
void to_json(nlohmann::json& j, const SpotTable& t) {
  auto columns = nlohmann::json::array();
  auto values = nlohmann::json::array();
  for (size_t c = 0; c < kSpotTableColumns.size(); ++c) {
    columns.push_back(kSpotTableColumns[c]);
    values.push_back(kSpotTableKeyed[c] ? nlohmann::json{{"index", nlohmann::json::array()}, {"keys", nlohmann::json::array()}}
                                        : nlohmann::json::array());
  }
  // One map per column from a text to its position in that column's "keys"; the maps of plain
  // columns stay empty.
  std::array<std::map<std::string, size_t>, kSpotTableColumns.size()> positions;
  for (const auto& spot : t.Rows) {
    // Going through the spot's own conversion gives each cell the same form as in a single spot's
    // object, timestamps included.
    const nlohmann::json object = spot;
    for (size_t c = 0; c < kSpotTableColumns.size(); ++c) {
      const auto& value = object.at(std::string(kSpotTableColumns[c]));
      if (!kSpotTableKeyed[c]) {
        values[c].push_back(value);
        continue;
      }
      // The map's size before the insert is the next free position in "keys", and try_emplace
      // leaves a known text's position alone. Statuses Visited, Researched, Visited give keys
      // [Visited, Researched] and index [0, 1, 0]. A keyed column must hold texts, since
      // get<std::string> throws for a number.
      auto [at, added] = positions[c].try_emplace(value.get<std::string>(), positions[c].size());
      if (added) values[c]["keys"].push_back(value);
      values[c]["index"].push_back(at->second);
    }
  }
  j = nlohmann::json{{"columns", std::move(columns)}, {"values", std::move(values)}};
}

void from_json(const nlohmann::json& j, Spot& s) {
  // find() on an array or a number just reports no match, so without this check such input would
  // pass as an empty spot.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "Spot must be an object", &j);
  field(j, "id", s.ID);
  field(j, "codename", s.Codename);
  field(j, "real_name", s.RealName);
  field(j, "latitude", s.Latitude);
  field(j, "longitude", s.Longitude);
  field(j, "category", s.Category);
  field(j, "status", s.Status);
  field(j, "danger_level", s.DangerLevel);
  field(j, "accessibility", s.Accessibility);
  field(j, "notes_markdown", s.NotesMarkdown);
  field(j, "history_chronicle", s.HistoryChronicle);
  field(j, "sub_status", s.SubStatus);
  field(j, "owner_info", s.OwnerInfo);
  field(j, "cadastral_id", s.CadastralID);
  field(j, "created_at", s.CreatedAt);
  field(j, "updated_at", s.UpdatedAt);
}

void to_json(nlohmann::json& j, const Tour& t) {
  j = nlohmann::json{{"id", t.ID},
                     {"title", t.Title},
                     {"planned_date", t.PlannedDate},
                     {"description", t.Description},
                     {"created_at", t.CreatedAt},
                     {"updated_at", t.UpdatedAt}};
  // Reading a tour without "spots" leaves a new tour's list empty, so the omission survives a
  // round trip.
  if (!t.Spots.empty()) j["spots"] = t.Spots;
}

void from_json(const nlohmann::json& j, Tour& t) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "Tour must be an object", &j);
  field(j, "id", t.ID);
  field(j, "title", t.Title);
  field(j, "planned_date", t.PlannedDate);
  field(j, "description", t.Description);
  field(j, "created_at", t.CreatedAt);
  field(j, "updated_at", t.UpdatedAt);
  // Each element goes through the spot conversion, so one entry that is not an object makes the
  // whole tour throw.
  field(j, "spots", t.Spots);
}

void to_json(nlohmann::json& j, const Media& m) {
  j = nlohmann::json{{"id", m.ID}, {"spot_id", m.SpotID}, {"file_path", m.FilePath}, {"media_type", m.MediaType}};
}

void from_json(const nlohmann::json& j, Media& m) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "Media must be an object", &j);
  field(j, "id", m.ID);
  field(j, "spot_id", m.SpotID);
  field(j, "file_path", m.FilePath);
  field(j, "media_type", m.MediaType);
}

void to_json(nlohmann::json& j, const SpotSource& s) {
  j = nlohmann::json{{"id", s.ID},
                     {"spot_id", s.SpotID},
                     {"source_type", s.SourceType},
                     {"source_title", s.SourceTitle},
                     {"source_date", s.SourceDate},
                     {"findings_summary", s.FindingsSummary},
                     {"url", s.URL}};
}

// The source date is plain text here, so unlike a Timestamp it is not parsed and any string is
// accepted.
void from_json(const nlohmann::json& j, SpotSource& s) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "SpotSource must be an object", &j);
  field(j, "id", s.ID);
  field(j, "spot_id", s.SpotID);
  field(j, "source_type", s.SourceType);
  field(j, "source_title", s.SourceTitle);
  field(j, "source_date", s.SourceDate);
  field(j, "findings_summary", s.FindingsSummary);
  field(j, "url", s.URL);
}

void to_json(nlohmann::json& j, const SpotWaypoint& w) {
  j = nlohmann::json{{"id", w.ID},
                     {"spot_id", w.SpotID},
                     {"wp_type", w.WPType},
                     {"latitude", w.Latitude},
                     {"longitude", w.Longitude},
                     {"description", w.Description}};
}

void from_json(const nlohmann::json& j, SpotWaypoint& w) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "SpotWaypoint must be an object", &j);
  field(j, "id", w.ID);
  field(j, "spot_id", w.SpotID);
  field(j, "wp_type", w.WPType);
  field(j, "latitude", w.Latitude);
  field(j, "longitude", w.Longitude);
  field(j, "description", w.Description);
}

void to_json(nlohmann::json& j, const Tombstone& t) {
  j = nlohmann::json{
      {"id", t.ID}, {"record_type", t.RecordType}, {"record_id", t.RecordID}, {"deleted_at", t.DeletedAt}};
}

void from_json(const nlohmann::json& j, Tombstone& t) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "Tombstone must be an object", &j);
  field(j, "id", t.ID);
  field(j, "record_type", t.RecordType);
  field(j, "record_id", t.RecordID);
  field(j, "deleted_at", t.DeletedAt);
}

void to_json(nlohmann::json& j, const SearchFilters& f) {
  j = nlohmann::json{{"status", f.Status},         {"category", f.Category},   {"danger_level", f.DangerLevel},
                     {"center_lat", f.CenterLat}, {"center_lon", f.CenterLon}, {"radius_km", f.RadiusKm}};
}

// A partial filter is valid: {"status":"Visited"} leaves the other texts empty and the numbers at
// zero. The texts are not compared with the enums lists here.
void from_json(const nlohmann::json& j, SearchFilters& f) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "SearchFilters must be an object", &j);
  field(j, "status", f.Status);
  field(j, "category", f.Category);
  field(j, "danger_level", f.DangerLevel);
  field(j, "center_lat", f.CenterLat);
  field(j, "center_lon", f.CenterLon);
  field(j, "radius_km", f.RadiusKm);
}

}  // namespace quorvel
