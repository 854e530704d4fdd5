/*
 * Checks how a tile address is cleaned up, which source supplies it and which credit line belongs
 * to it. A table drives normaliseTileBaseURL, which hands back either the form to store or a
 * German message for the user. resolveTileSource is then asked with no variable and no setting,
 * with a setting, and with both. The environment is shared by the whole process, so the test that
 * changes it also clears it again. The last test covers the credit text for known, unknown and
 * unreadable hosts.
 */
#include "services/tile_source.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(TileSourceTest, AddressesTheUserTypes) {
  struct Case {
    const char* input;
    const char* stored;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"   ", "", nullptr},
      {"https://tile.openstreetmap.org", "https://tile.openstreetmap.org", nullptr},
      {"  https://tile.openstreetmap.org//  ", "https://tile.openstreetmap.org", nullptr},
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "https://tile.openstreetmap.org", nullptr},
      {"HTTP://127.0.0.1:8080/osm/", "HTTP://127.0.0.1:8080/osm", nullptr},
      {"ftp://tiles.example.org", nullptr, "Die Kachel-Adresse muss mit http:// oder https:// beginnen."},
      {"tiles.example.org", nullptr, "Die Kachel-Adresse muss mit http:// oder https:// beginnen."},
      {"javascript:alert(1)", nullptr, "Die Kachel-Adresse muss mit http:// oder https:// beginnen."},
      {"https://tiles.example.org/a b", nullptr, "Die Kachel-Adresse darf keine Leerzeichen enthalten."},
      {"https://{s}.tile.example.org", nullptr,
       "Die Kachel-Adresse darf keine Parameter (?, #) oder Platzhalter enthalten; die App hängt /z/x/y.png selbst an."},
      {"https://tiles.example.org/?key=1", nullptr,
       "Die Kachel-Adresse darf keine Parameter (?, #) oder Platzhalter enthalten; die App hängt /z/x/y.png selbst an."},
      {"https:///kacheln", nullptr, "Die Kachel-Adresse ist keine gültige Webadresse."},
      {"https://", nullptr, "Die Kachel-Adresse muss mit http:// oder https:// beginnen."},
      {"https://user:pw@tiles.example.org", nullptr, "Zugangsdaten in der Kachel-Adresse werden nicht unterstützt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = normaliseTileBaseURL(c.input);
    // This tests the pointer, not the text: blank input has stored = "" and so counts as accepted,
    // while nullptr marks a refusal.
    if (c.stored) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.stored);
    } else {
      // The assertion ends the test here if a value came back, so error() is not read from a
      // successful result.
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // 22 characters of valid address plus 3000 letters: only the length sets it apart from an
  // accepted address.
  EXPECT_FALSE(normaliseTileBaseURL("https://t.example.org/" + std::string(3000, 'a')));
}

TEST(TileSourceTest, VariableWinsOverSettingOverDefault) {
  // A value inherited from the calling shell would win over the default and fail the next checks.
  unsetenv("QUORVEL_TILE_BASE_URL");
  TileSource d = resolveTileSource("");
  EXPECT_EQ(d.URL, "https://basemaps.cartocdn.com/rastertiles/voyager");
  EXPECT_EQ(d.Source, "default");

  TileSource s = resolveTileSource("https://tile.openstreetmap.org");
  EXPECT_EQ(s.URL, "https://tile.openstreetmap.org");
  EXPECT_EQ(s.Source, "settings");
  EXPECT_EQ(s.Attribution, "© OpenStreetMap-Mitwirkende");

  setenv("QUORVEL_TILE_BASE_URL", "http://127.0.0.1:8080/osm", 1);
  TileSource e = resolveTileSource("https://tile.openstreetmap.org");
  // Cleared before the checks, so nothing that runs later in this process sees it.
  unsetenv("QUORVEL_TILE_BASE_URL");
  EXPECT_EQ(e.URL, "http://127.0.0.1:8080/osm");
  EXPECT_EQ(e.Source, "env");
  // The stored setting is still reported when the variable overrides it.
  EXPECT_EQ(e.Setting, "https://tile.openstreetmap.org");
  EXPECT_EQ(e.Attribution, "Eigener Kachelserver (127.0.0.1) — Namensnennung laut dessen Nutzungsbedingungen");
}

TEST(TileSourceTest, AttributionByHost) {
  EXPECT_EQ(tileAttribution("https://a.basemaps.cartocdn.com/x"), "© CARTO, © OpenStreetMap-Mitwirkende");
  EXPECT_EQ(tileAttribution("https://tile.openstreetmap.de"), "© OpenStreetMap-Mitwirkende");
  // The name ends in "openstreetmap.org" but is another domain, so a plain suffix comparison would
  // give the wrong credit.
  EXPECT_NE(tileAttribution("https://notopenstreetmap.org").find("Eigener Kachelserver (notopenstreetmap.org)"),
            std::string::npos);
  // Without a scheme no host can be named, so the text stays general.
  EXPECT_EQ(tileAttribution("kaputt"), "Namensnennung laut Nutzungsbedingungen des Kachelservers");
}

}  // namespace
}  // namespace quorvel
