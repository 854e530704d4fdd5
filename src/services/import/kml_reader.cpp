// KML 2.2: Placemarks with a Point, or a Polygon, LineString or MultiGeometry taken at
// the centre of its bounding box. The names of the folders around a placemark are kept
// as the "folder" tag (a hint for the category), its description as notes (HTML reduced
// to text), ExtendedData values as tags. KMZ (kmz_reader.cpp) hands its KML to readKml.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "services/import/import_reader.h"
#include "services/import/import_text.h"
#include "services/import/kml_reader.h"

namespace quorvel::import {
namespace {

struct Box {
  double minLat = 1e9, maxLat = -1e9, minLon = 1e9, maxLon = -1e9;
  size_t points = 0;
  void add(double lat, double lon) {
    minLat = std::min(minLat, lat), maxLat = std::max(maxLat, lat);
    minLon = std::min(minLon, lon), maxLon = std::max(maxLon, lon);
    ++points;
  }
};

// "lon,lat[,alt] lon,lat[,alt] ..." into box; false on a tuple that is not numbers.
bool addCoordinates(std::string_view text, Box& box, std::string& bad) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
    if (i >= text.size()) break;
    size_t end = text.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view tuple = text.substr(i, end - i);
    size_t c1 = tuple.find(',');
    size_t c2 = c1 == std::string_view::npos ? c1 : tuple.find(',', c1 + 1);
    auto lon = parseNumber(tuple.substr(0, c1));
    auto lat = c1 == std::string_view::npos ? std::nullopt
                                            : parseNumber(tuple.substr(c1 + 1, c2 == std::string_view::npos
                                                                                    ? std::string_view::npos
                                                                                    : c2 - c1 - 1));
    if (!lon || !lat) {
      bad.assign(tuple.substr(0, 60));
      return false;
    }
    box.add(*lat, *lon);
    i = end;
  }
  return true;
}

// Every <coordinates> below a geometry element, walked without recursion.
bool collectGeometry(const pugi::xml_node& geom, Box& box, std::string& bad) {
  for (auto n = geom.first_child(); n;) {
    if (n.type() == pugi::node_element && localName(n) == "coordinates") {
      std::string text;
      for (auto t = n.first_child(); t; t = t.next_sibling())
        if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
      if (!addCoordinates(text, box, bad)) return false;
    } else if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != geom) n = n.parent();
    if (!n || n == geom) break;
    n = n.next_sibling();
  }
  return true;
}

constexpr std::string_view kGeometries[] = {"Point", "LineString", "LinearRing", "Polygon", "MultiGeometry"};

class KmlReader final : public Reader {
 public:
  std::string_view kind() const override { return "KML"; }
  std::vector<std::string_view> extensions() const override { return {"kml"}; }
  Result<std::vector<Candidate>> read(std::string& bytes, const ReadOptions&) const override {
    return readKml(bytes);
  }
};

}  // namespace

Result<std::vector<Candidate>> readKml(std::string& bytes) {
  pugi::xml_document doc;
  if (auto st = loadXml(doc, bytes); !st) return std::unexpected(st.error());
  auto root = doc.document_element();
  if (localName(root) != "kml") return failf("keine KML-Datei (Wurzelelement „{}“ statt „kml“)", localName(root));

  std::vector<Candidate> out;
  size_t placemarks = 0;
  // Depth-first over containers with an explicit stack of folder names.
  struct Frame {
    pugi::xml_node node;
    size_t folderDepth;
  };
  std::vector<std::string> folders;
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    folders.resize(f.folderDepth);
    std::string_view name = localName(f.node);
    if (name == "Folder") folders.push_back(foldSpace(childText(f.node, "name")));
    if (name == "Placemark") {
      ++placemarks;
      std::string label = fmt::format("Placemark {}", placemarks);
      pugi::xml_node geom;
      for (auto g : kGeometries)
        if ((geom = child(f.node, g))) break;
      if (!geom) continue;  // a placemark without a position (a track, a model) is no place
      if (out.size() >= kMaxCandidates) return failf("mehr als {} Orte in einer Datei", kMaxCandidates);
      Box box;
      std::string bad;
      if (!collectGeometry(geom, box, bad))
        return failf("{}: Koordinaten „{}“ sind keine Zahlen", elementWhere(geom, bytes, label), bad);
      if (box.points == 0) return failf("{}: Koordinaten fehlen", elementWhere(geom, bytes, label));
      Candidate c;
      c.lat = (box.minLat + box.maxLat) / 2;
      c.lon = (box.minLon + box.maxLon) / 2;
      c.where = std::move(label);
      c.name = foldSpace(childText(f.node, "name"));
      c.notes = htmlToText(childText(f.node, "description"));
      std::string folderPath;
      for (const auto& fo : folders) {
        if (fo.empty()) continue;
        if (!folderPath.empty()) folderPath += " / ";
        folderPath += fo;
      }
      if (!folderPath.empty()) c.tags.emplace_back("folder", std::move(folderPath));
      if (localName(geom) != "Point")
        c.tags.emplace_back("geometry", std::string(localName(geom)));
      if (auto ext = child(f.node, "ExtendedData")) {
        for (auto d = ext.first_child(); d; d = d.next_sibling()) {
          if (localName(d) != "Data") continue;
          std::string v = foldSpace(childText(d, "value"));
          if (!v.empty()) c.tags.emplace_back(d.attribute("name").value(), std::move(v));
        }
      }
      out.push_back(std::move(c));
      continue;
    }
    // Children in reverse so they come off the stack in file order.
    std::vector<pugi::xml_node> kids;
    for (auto k = f.node.first_child(); k; k = k.next_sibling()) {
      if (k.type() != pugi::node_element) continue;
      auto kn = localName(k);
      if (kn == "Document" || kn == "Folder" || kn == "Placemark") kids.push_back(k);
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, folders.size()});
  }
  return out;
}

const Reader& kmlReader() {
  static const KmlReader reader;
  return reader;
}

}  // namespace quorvel::import
