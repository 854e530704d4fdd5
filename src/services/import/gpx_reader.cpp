// GPX 1.0 and 1.1: waypoints (wpt) always, route points (rtept) and track points (trkpt)
// only on request. Both versions share the element names that matter here; the namespace
// is ignored, so a prefixed document reads the same.
#include <fmt/format.h>

#include "services/import/import_reader.h"
#include "services/import/import_text.h"

namespace quorvel::import {
namespace {

// Elements of a point kept as tags beside name and notes.
constexpr std::string_view kTagElements[] = {"ele", "time", "sym", "type", "cmt", "src"};

class GpxReader final : public Reader {
 public:
  std::string_view kind() const override { return "GPX"; }
  std::vector<std::string_view> extensions() const override { return {"gpx"}; }

  Result<std::vector<Candidate>> read(std::string& bytes, const ReadOptions& options) const override {
    pugi::xml_document doc;
    // Parses inside bytes, so doc refers to the caller's string and the string must stay untouched
    // while nodes are in use.
    if (auto st = loadXml(doc, bytes); !st) return std::unexpected(st.error());
    auto root = doc.document_element();
    if (localName(root) != "gpx")
      return failf("keine GPX-Datei (Wurzelelement „{}“ statt „gpx“)", localName(root));

    std::vector<Candidate> out;
    size_t count = 0;
    Status status;
    // Adds one point to out, whichever of the three elements it comes from. The first failure is
    // stored in status, which then stops the loops below and turns further calls into no-ops.
    auto take = [&](const pugi::xml_node& pt, std::string_view label) {
      if (!status) return;
      // One counter serves the three kinds of points: after two wpt elements the first rtept is
      // "rtept 3".
      ++count;
      // Checked before the point is added, so exactly kMaxCandidates places are still accepted.
      if (out.size() >= kMaxCandidates) {
        status = failf("mehr als {} Orte in einer Datei", kMaxCandidates);
        return;
      }
      Candidate c;
      // pugixml gives an empty text for a missing attribute, and parseNumber refuses that, so a
      // missing and a malformed coordinate take the same path.
      auto lat = parseNumber(pt.attribute("lat").value());
      auto lon = parseNumber(pt.attribute("lon").value());
      if (!lat || !lon) {
        status = failf("{}: Koordinaten fehlen oder sind keine Zahlen (lat „{}“, lon „{}“)",
                       elementWhere(pt, bytes, label), pt.attribute("lat").value(), pt.attribute("lon").value());
        return;
      }
      c.lat = *lat;
      c.lon = *lon;
      c.where = fmt::format("{} {}", label, count);
      c.name = foldSpace(childText(pt, "name"));
      std::string desc = htmlToText(childText(pt, "desc"));
      c.notes = desc;
      // Tags follow the order of kTagElements, not that of the document, and empty elements leave
      // none.
      for (auto tag : kTagElements) {
        std::string v = foldSpace(childText(pt, tag));
        if (!v.empty()) c.tags.emplace_back(std::string(tag), std::move(v));
      }
      // child returns the first match, so further links of the same point are not kept.
      if (auto link = child(pt, "link"); link && *link.attribute("href").value())
        c.tags.emplace_back("link", link.attribute("href").value());
      out.push_back(std::move(c));
    };

    // Points are read in document order. Without routesAndTracks, rte and trk are passed over, and
    // a file with nothing else gives an empty list, which readChecked reports as an error.
    for (auto n = root.first_child(); n && status; n = n.next_sibling()) {
      if (n.type() != pugi::node_element) continue;
      std::string_view name = localName(n);
      if (name == "wpt") {
        take(n, "wpt");
      } else if (options.routesAndTracks && name == "rte") {
        for (auto p = n.first_child(); p && status; p = p.next_sibling())
          if (localName(p) == "rtept") take(p, "rtept");
      } else if (options.routesAndTracks && name == "trk") {
        // Track points sit one level deeper than route points, inside trkseg. Segments are not
        // kept apart in the result.
        for (auto seg = n.first_child(); seg && status; seg = seg.next_sibling()) {
          if (localName(seg) != "trkseg") continue;
          for (auto p = seg.first_child(); p && status; p = p.next_sibling())
            if (localName(p) == "trkpt") take(p, "trkpt");
        }
      }
    }
    // Drops the points collected so far; a file is read whole or not at all.
    if (!status) return std::unexpected(status.error());
    return out;
  }
};

}  // namespace

// Returns the same object on each call. readChecked compares its address to decide on the Latin-1
// conversion, so this must not hand out copies.
const Reader& gpxReader() {
  static const GpxReader reader;
  return reader;
}

}  // namespace quorvel::import
