/*
 * Turns the tags of one map element into a score, a category, a German reason and, for places
 * without a name, a label. The functions keep no state and depend on nothing but the tags passed
 * in. Where several tags could answer, the first rule that fits wins, so the order of the checks
 * is part of the result; only the score adds its rules up.
 */
#include "services/osint_scoring.h"

#include <array>
#include <string_view>
#include <utility>

namespace quorvel::osint {
namespace {

// A missing tag and an empty one count alike.
std::string_view value(const Tags& tags, std::string_view key) {
  // The returned view points into the map's own string, so it holds only while the tags live and
  // that entry stays unchanged.
  auto it = tags.find(key);
  return it == tags.end() ? std::string_view() : std::string_view(it->second);
}

bool is(const Tags& tags, std::string_view key, std::string_view v) { return value(tags, key) == v; }
bool set(const Tags& tags, std::string_view key) { return !value(tags, key).empty(); }

// The order is the priority: describeUnnamed takes the first key the element has, so building wins
// over military when both are there.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kUnnamedLabels{{
    {"building", "Gebäude"},
    {"abandoned:building", "Verlassenes Gebäude"},
    {"historic", "Historisches Objekt"},
    {"man_made", "Bauwerk"},
    {"military", "Militärobjekt"},
    {"railway", "Bahnanlage"},
    {"abandoned:railway", "Stillgelegte Bahnanlage"},
    {"landuse", "Fläche"},
    {"amenity", "Einrichtung"},
    {"disused:amenity", "Ehemalige Einrichtung"},
}};

}  // namespace

// A line adds its points once, however many of its conditions hold, and all lines together give
// 10+8+8+6+3+2+1+2 = 40, which is kMaxScore. Example: abandoned=yes, building=ruins and a name
// give 10+8+1 = 19.
int scoreResult(const Tags& t) {
  int score = 0;
  if (is(t, "abandoned", "yes") || is(t, "abandoned:building", "yes")) score += 10;
  if (is(t, "ruins", "yes") || is(t, "building", "ruins") || is(t, "historic", "ruins")) score += 8;
  if (is(t, "railway", "razed") || is(t, "railway", "disused") || is(t, "railway", "abandoned")) score += 8;
  if (is(t, "disused", "yes") || set(t, "disused:building")) score += 6;
  if (set(t, "military") || set(t, "abandoned:military") || is(t, "landuse", "military")) score += 3;
  if (set(t, "industrial") || is(t, "landuse", "industrial")) score += 2;
  if (set(t, "name")) score += 1;
  if (set(t, "wikipedia") || set(t, "wikidata")) score += 2;
  return score;
}

// The first group that fits decides: railway=station with landuse=industrial is "railway", not
// "industry".
std::string matchCategory(const Tags& t, const std::vector<std::string>&) {
  if (set(t, "railway") || set(t, "abandoned:railway") || set(t, "disused:railway")) return "railway";
  if (set(t, "military") || set(t, "abandoned:military") || is(t, "historic", "bunker")) return "military";
  // Searching for "mine" inside the value takes in historic=mine and historic=mine_shaft alike.
  if (is(t, "man_made", "mineshaft") || is(t, "man_made", "adit") ||
      value(t, "historic").find("mine") != std::string_view::npos) {
    return "mining";
  }
  if (is(t, "abandoned", "industrial") || is(t, "landuse", "industrial") || set(t, "disused:industrial") ||
      set(t, "disused:man_made")) {
    return "industry";
  }
  if (set(t, "disused:amenity") || set(t, "abandoned:amenity") || set(t, "disused:leisure") ||
      set(t, "disused:tourism")) {
    return "public";
  }
  return "buildings";
}

std::string explainMatch(const Tags& t) {
  if (is(t, "building", "ruins") || is(t, "historic", "ruins") || is(t, "ruins", "yes")) return "als Ruine erfasst";
  if (is(t, "abandoned", "yes")) return "als verlassen markiert";
  if (is(t, "abandoned", "industrial")) return "verlassene Industrieanlage";
  if (is(t, "railway", "abandoned") || set(t, "abandoned:railway")) return "stillgelegte Bahnstrecke";
  if (is(t, "railway", "disused") || set(t, "disused:railway")) return "außer Betrieb genommene Bahnanlage";
  if (is(t, "railway", "razed")) return "abgetragene Bahnstrecke — meist nur noch Trassenverlauf";
  if (is(t, "historic", "bunker") || set(t, "abandoned:military")) return "ehemalige militärische Anlage";
  if (is(t, "man_made", "mineshaft") || is(t, "historic", "mine")) return "Bergbauanlage";
  // Keys in sorted order: the same element always gets the same reason.
  for (const auto& [key, v] : t) {
    // The prefixes are 8 and 10 characters long, and what follows them goes into the text:
    // abandoned:building gives "verlassen (building)".
    std::string_view k = key;
    if (k.starts_with("disused:")) return "außer Betrieb (" + std::string(k.substr(8)) + ")";
    if (k.starts_with("abandoned:")) return "verlassen (" + std::string(k.substr(10)) + ")";
  }
  return "passt zu den Suchkriterien";
}

std::string describeUnnamed(const Tags& t) {
  for (const auto& [key, label] : kUnnamedLabels) {
    // Unlike the checks through value, an empty tag counts as present here and gives the bare
    // label. building=yes gives "Gebäude", building=church gives "Gebäude (church)".
    auto it = t.find(key);
    if (it == t.end()) continue;
    if (it->second.empty() || it->second == "yes") return std::string(label);
    return std::string(label) + " (" + it->second + ")";
  }
  return "Unbenanntes Objekt";
}

}  // namespace quorvel::osint
