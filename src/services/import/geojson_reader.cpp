// GeoJSON: a FeatureCollection, one Feature or a bare geometry. Point features as they
// are, other geometries at the centre of their bounding box. "name" (or "title") and
// "description" (or "desc", "notes") from the properties; the other scalar properties
// as tags.
#include <algorithm>

#include <fmt/format.h>

#include "services/import/import_reader.h"
#include "services/import/import_text.h"
#include "util/json_bounded.h"

namespace quorvel::import {
namespace {

using nlohmann::json;

// The edges start inverted so that the first position sets all four of them. Positions at lat 50,
// lon 10 and lat 52, lon 12 leave 50..52 and 10..12, which read turns into the centre 51, 11.
// points tells a geometry without positions from a real one, since the start values mean nothing
// by themselves.
struct Box {
  double minLat = 1e9, maxLat = -1e9, minLon = 1e9, maxLon = -1e9;
  size_t points = 0;
};

// Walks nested coordinate arrays; a position is an array whose first two items are numbers.
bool addPositions(const json& coords, Box& box) {
  if (!coords.is_array()) return false;
  // GeoJSON puts longitude first. A third item such as a height is ignored.
  if (coords.size() >= 2 && coords[0].is_number() && coords[1].is_number()) {
    double lon = coords[0].get<double>(), lat = coords[1].get<double>();
    box.minLat = std::min(box.minLat, lat), box.maxLat = std::max(box.maxLat, lat);
    box.minLon = std::min(box.minLon, lon), box.maxLon = std::max(box.maxLon, lon);
    ++box.points;
    return true;
  }
  // An empty array falls through to true without counting a point, so callers must look at
  // box.points as well as at the result.
  for (const auto& c : coords)
    if (!addPositions(c, box)) return false;
  return true;
}

// Collects the positions of one geometry into box, going down into nested collections. Type names
// other than GeometryCollection are not checked: whatever has a readable coordinates array counts.
bool addGeometry(const json& geom, Box& box) {
  if (!geom.is_object()) return false;
  auto type = geom.find("type");
  if (type == geom.end() || !type->is_string()) return false;
  if (*type == "GeometryCollection") {
    auto gs = geom.find("geometries");
    if (gs == geom.end() || !gs->is_array()) return false;
    for (const auto& g : *gs)
      if (!addGeometry(g, box)) return false;
    return true;
  }
  auto coords = geom.find("coordinates");
  return coords != geom.end() && addPositions(*coords, box);
}

// The first key that holds a string wins, even an empty one. With "name" as a number and "title"
// as text, the title is returned.
std::string stringProp(const json& props, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = props.find(k);
    if (it != props.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

class GeoJsonReader final : public Reader {
 public:
  std::string_view kind() const override { return "GeoJSON"; }
  std::vector<std::string_view> extensions() const override { return {"geojson", "json"}; }

  Result<std::vector<Candidate>> read(std::string& bytes, const ReadOptions&) const override {
    json doc = jsonutil::parseBounded(bytes);
    // Frees the text before the candidates are built. The caller's string is empty from here on,
    // also when read fails later.
    std::string().swap(bytes);  // the tree holds everything from here on
    if (doc.is_discarded() || !doc.is_object()) return fail("keine gültige GeoJSON-Datei (kein JSON-Objekt)");
    auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return fail("keine GeoJSON-Datei (Angabe „type“ fehlt)");

    // Declared outside the branches because features may point to it throughout the loop.
    json single;
    const json* features = nullptr;
    if (*type == "FeatureCollection") {
      auto f = doc.find("features");
      if (f == doc.end() || !f->is_array()) return fail("FeatureCollection ohne „features“-Liste");
      features = &*f;
    } else if (*type == "Feature") {
      // Moving doc away ends the use of the iterator type, which points into it; the comparisons
      // come first for that reason.
      single = json::array({std::move(doc)});
      features = &single;
    } else {
      // Wraps a bare geometry as a Feature so the loop handles one shape only. A document with an
      // unknown type also lands here and then fails in addGeometry if it has no coordinates.
      single = json::array({json{{"type", "Feature"}, {"geometry", std::move(doc)}}});
      features = &single;
    }
    if (features->size() > kMaxCandidates) return failf("mehr als {} Orte in einer Datei", kMaxCandidates);

    std::vector<Candidate> out;
    out.reserve(features->size());
    size_t index = 0;
    for (const auto& f : *features) {
      // Counted before the skip below, so labels follow the file: if the first feature has no
      // geometry, the first candidate is "Feature 2".
      ++index;
      std::string label = fmt::format("Feature {}", index);
      if (!f.is_object()) return failf("{}: kein Objekt", label);
      auto geom = f.find("geometry");
      if (geom == f.end() || geom->is_null()) continue;  // no position, no place
      Box box;
      if (!addGeometry(*geom, box)) return failf("{}: Geometrie unlesbar oder Koordinaten keine Zahlen", label);
      if (box.points == 0) return failf("{}: Koordinaten fehlen", label);
      Candidate c;
      c.lat = (box.minLat + box.maxLat) / 2;
      c.lon = (box.minLon + box.maxLon) / 2;
      // The label is moved out here, so it may only be used in messages above this line.
      c.where = std::move(label);
      // No check for end() is needed: addGeometry succeeds only if "type" exists and is a string.
      auto gt = geom->find("type");
      if (*gt != "Point") c.tags.emplace_back("geometry", gt->get<std::string>());
      if (auto props = f.find("properties"); props != f.end() && props->is_object()) {
        c.name = foldSpace(stringProp(*props, {"name", "Name", "title", "Title"}));
        c.notes = htmlToText(stringProp(*props, {"description", "Description", "desc", "notes"}));
        for (auto it = props->begin(); it != props->end(); ++it) {
          // Must list the same keys as the two stringProp calls above; a key added only there
          // would turn up again as a tag.
          static constexpr std::string_view used[] = {"name", "Name", "title", "Title", "description",
                                                      "Description", "desc", "notes"};
          if (std::find(std::begin(used), std::end(used), it.key()) != std::end(used)) continue;
          // Strings are taken directly because dump() would put quotes around them. Numbers and
          // booleans become their JSON text, such as true or 12.5; null, arrays and objects are
          // dropped.
          if (it->is_string()) c.tags.emplace_back(it.key(), it->get<std::string>());
          else if (it->is_number() || it->is_boolean()) c.tags.emplace_back(it.key(), it->dump());
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  }
};

}  // namespace

const Reader& geojsonReader() {
  static const GeoJsonReader reader;
  return reader;
}

}  // namespace quorvel::import
