/*
 * Checks how a map of OpenStreetMap tags becomes a score, a category, a German reason and a
 * fallback name. One table pairs each tag map with the four expected results, and a single loop
 * passes the map to the four functions, so a changed rule shows up beside the others. Each
 * function has its own order of precedence: in the row with every scoring tag, the same map is a
 * railway by category, a ruin by reason and a military object by name.
 */
#include "services/osint_scoring.h"

#include <gtest/gtest.h>

namespace quorvel::osint {
namespace {

struct Case {
  const char* what;
  Tags tags;
  // Points of all matching rules add up. The first row's 21 is abandoned=yes 10, ruins 8, wikidata
  // 2 and a name 1.
  int score;
  const char* category;
  const char* reason;
  const char* unnamed;
};

TEST(OsintScoring, TableOfTagMaps) {
  const Case cases[] = {
      {"ruin beats abandoned, everything adds",
       {{"abandoned", "yes"}, {"building", "ruins"}, {"name", "Alte Mühle"}, {"wikidata", "Q1"}},
       21, "buildings", "als Ruine erfasst", "Gebäude (ruins)"},
      {"abandoned row counts once", {{"abandoned", "yes"}, {"abandoned:building", "yes"}}, 10, "buildings",
       "als verlassen markiert", "Verlassenes Gebäude"},
      {"disused railway", {{"railway", "disused"}, {"disused", "yes"}}, 14, "railway",
       "außer Betrieb genommene Bahnanlage", "Bahnanlage (disused)"},
      {"military without prefixed keys", {{"military", "barracks"}, {"disused", "yes"}}, 9, "military",
       "passt zu den Suchkriterien", "Militärobjekt (barracks)"},
      {"mine substring is mining, but not the mine reason", {{"historic", "mine_shaft"}}, 0, "mining",
       "passt zu den Suchkriterien", "Historisches Objekt (mine_shaft)"},
      {"historic mine exactly", {{"historic", "mine"}}, 0, "mining", "Bergbauanlage", "Historisches Objekt (mine)"},
      {"disused school", {{"amenity", "school"}, {"disused:amenity", "school"}}, 0, "public",
       "außer Betrieb (amenity)", "Einrichtung (school)"},
      {"plain building", {{"building", "yes"}}, 0, "buildings", "passt zu den Suchkriterien", "Gebäude"},
      {"building with a kind", {{"building", "industrial"}}, 0, "buildings", "passt zu den Suchkriterien",
       "Gebäude (industrial)"},
      {"empty", {}, 0, "buildings", "passt zu den Suchkriterien", "Unbenanntes Objekt"},
      {"values are case-sensitive", {{"abandoned", "Yes"}}, 0, "buildings", "passt zu den Suchkriterien",
       "Unbenanntes Objekt"},
      {"empty values count as missing, but the name table looks at keys",
       {{"name", ""}, {"military", ""}, {"railway", ""}, {"building", ""}}, 0, "buildings",
       "passt zu den Suchkriterien", "Gebäude"},
      {"abandoned industrial", {{"abandoned", "industrial"}, {"landuse", "industrial"}}, 2, "industry",
       "verlassene Industrieanlage", "Fläche (industrial)"},
      {"razed railway", {{"railway", "razed"}}, 8, "railway",
       "abgetragene Bahnstrecke — meist nur noch Trassenverlauf", "Bahnanlage (razed)"},
      {"abandoned railway key", {{"abandoned:railway", "rail"}}, 0, "railway", "stillgelegte Bahnstrecke",
       "Stillgelegte Bahnanlage (rail)"},
      {"bunker", {{"historic", "bunker"}, {"abandoned:military", "bunker"}}, 3, "military",
       "ehemalige militärische Anlage", "Historisches Objekt (bunker)"},
      {"adit", {{"man_made", "adit"}}, 0, "mining", "passt zu den Suchkriterien", "Bauwerk (adit)"},
      {"mineshaft", {{"man_made", "mineshaft"}, {"disused:building", "x"}}, 6, "mining", "Bergbauanlage",
       "Bauwerk (mineshaft)"},
      {"several prefixed keys: sorted order decides",
       {{"disused:shop", "x"}, {"abandoned:amenity", "pub"}, {"disused:amenity", "pub"}}, 0, "public",
       "verlassen (amenity)", "Ehemalige Einrichtung (pub)"},
      {"bare prefix key gives empty brackets", {{"disused:", "x"}}, 0, "buildings", "außer Betrieb ()",
       "Unbenanntes Objekt"},
      {"every row at once",
       {{"abandoned", "yes"},
        {"ruins", "yes"},
        {"railway", "abandoned"},
        {"disused", "yes"},
        {"military", "yes"},
        {"industrial", "x"},
        {"name", "n"},
        {"wikipedia", "de:X"}},
       40, "railway", "als Ruine erfasst", "Militärobjekt"},
      {"disused leisure and tourism", {{"disused:tourism", "hotel"}}, 0, "public", "außer Betrieb (tourism)",
       "Unbenanntes Objekt"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the four checks below fail on the same lines for
    // each row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scoreResult(c.tags), c.score);
    // The requested list is the same in each row, yet the empty map still expects "buildings". The
    // category therefore comes from the tags, with "buildings" as the fallback, and not from what
    // was asked for.
    EXPECT_EQ(matchCategory(c.tags, {"military"}), c.category);
    EXPECT_EQ(explainMatch(c.tags), c.reason);
    // The name tag plays no part here: the first row is named "Alte Mühle" and still expects
    // "Gebäude (ruins)". Choosing between the two is left to the caller.
    EXPECT_EQ(describeUnnamed(c.tags), c.unnamed);
  }
}

}  // namespace
}  // namespace quorvel::osint
