// Preview with duplicates, the all-or-nothing import, and the round trip through our own
// export.
#include "services/import/import_service.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "db/spots_repo.h"
#include "db/tours_repo.h"
#include "services/export_service.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests run on the catalogue database and data folder of the base fixture. Input files are written
// there, spots are placed through the repository, and results are read back from it after the
// service has run.
class ImportServiceTest : public testing::CatalogueTest {
 protected:
  // The encryption key and switch are set through free functions, not through the fixture, so a
  // test that turns them on would otherwise hand them to the next one. They are reset before the
  // base fixture is taken down.
  void TearDown() override {
    crypto::clearEncryptionKey();
    crypto::setEncryptionEnabled(false);
    CatalogueTest::TearDown();
  }
  // The name given here matters beyond the path: the service repeats it in the preview, in the
  // notes of imported spots, in fallback codenames and in error texts.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dataDir() / "in" / name;
    testing::writeFile(p, bytes);
    return p;
  }
  // Starting from importDefaults() fills the remaining fields as an import would, so tests vary
  // just the name and position. A failed insert is recorded as a test failure and yields 0 instead
  // of stopping the caller.
  int64_t addSpot(const std::string& codename, double lat, double lon) {
    Spot s = importDefaults();
    s.Codename = codename;
    s.Latitude = lat;
    s.Longitude = lon;
    auto id = spots::CreateSpot(s);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }
  static size_t spotCount() { return spots::GetAllSpots().value().size(); }
};

// 0.0003° of latitude is about 33 m, 0.0006° about 67 m.
const std::string kThree = R"(<gpx version="1.1">
  <wpt lat="51.0003" lon="7"><name>Nah</name><desc>am Tor</desc><sym>Flag</sym></wpt>
  <wpt lat="52.0006" lon="7"><name>Fern</name></wpt>
  <wpt lat="10" lon="20"></wpt>
</gpx>)";

// Places three spots around the first two waypoints of kThree, so the 50 m limit and the choice of
// the nearest are both decided by distance. The third waypoint has nothing near it.
TEST_F(ImportServiceTest, PreviewMarksTheNearestSpotWithin50Metres) {
  int64_t near = addSpot("Alt", 51, 7);
  // From the waypoint at 51.0003, 7 this is 33 m south-north and, as a degree of longitude shrinks
  // to about 0.63 of its length at 51°, 28 m east-west, together about 44 m. Alt lies 33 m away
  // and must win.
  addSpot("Weiter weg", 51.0006, 7.0004);  // about 44 m: near, but not the nearest
  // Its latitude differs from waypoint "Fern" by 0.0006°, about 67 m, so it falls outside the
  // limit.
  addSpot("Zu weit", 52, 7);
  auto p = ImportService{}.PreviewImport(write("orte.gpx", kThree).string());
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->fileName, "orte.gpx");
  ASSERT_EQ(p->items.size(), 3u);
  // Counts file entries that have a match, not pairs: two spots lie within 50 m of entry 0, yet it
  // adds one.
  EXPECT_EQ(p->duplicates, 1u);
  ASSERT_TRUE(p->items[0].duplicate);
  EXPECT_EQ(p->items[0].duplicate->id, near);
  EXPECT_NEAR(p->items[0].duplicate->distanceM, 33.4, 0.5);
  EXPECT_FALSE(p->items[1].duplicate);
  EXPECT_FALSE(p->items[2].duplicate);

  // The assignment converts the whole preview through its JSON conversion, the form checked below.
  // The sym element has no field of its own and arrives as a tag.
  nlohmann::json j = *p;
  EXPECT_EQ(j["items"][0]["duplicate"]["codename"], "Alt");
  EXPECT_EQ(j["items"][0]["tags"][0]["key"], "sym");
  EXPECT_TRUE(j["items"][1]["duplicate"].is_null());
}

TEST_F(ImportServiceTest, ImportCreatesTheChosenSpotsWithDefaultsSourceAndEncryption) {
  crypto::setEncryptionKey(std::string(32, 'k'));
  crypto::setEncryptionEnabled(true);
  auto path = write("orte.gpx", kThree);
  ImportChoices choices;
  // Indices are zero-based positions in the file, and the result follows the order of the choice:
  // (*made)[0] is the third waypoint, (*made)[1] the first.
  choices.indices = {2, 0};
  choices.status = "Researched";
  auto made = ImportService{}.ImportSpots(path.string(), choices);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->size(), 2u);

  // The outer value() unwraps the call's result, the inner one the spot found. Reading through the
  // repository gives plain values although encryption is on.
  auto unnamed = spots::GetSpotByID((*made)[0].ID).value().value();
  // The fallback is the file name plus the one-based position in the file, so index 2 gives 3,
  // even though it comes first in the choice.
  EXPECT_EQ(unnamed.Codename, "orte.gpx 3");  // no name in the file
  EXPECT_DOUBLE_EQ(unnamed.Latitude, 10);
  EXPECT_EQ(unnamed.Category, "Industrial");
  // Status was chosen; category, danger level and accessibility were left out of the choices and
  // take their defaults.
  EXPECT_EQ(unnamed.Status, "Researched");
  EXPECT_EQ(unnamed.DangerLevel, "Low");
  EXPECT_EQ(unnamed.Accessibility, "Unknown");
  auto nah = spots::GetSpotByID((*made)[1].ID).value().value();
  EXPECT_EQ(nah.Codename, "Nah");
  // The notes are put together from the description, a blank line, the source line with the file
  // name, and then the leftover tag as "key: value".
  EXPECT_EQ(nah.NotesMarkdown, "am Tor\n\nImportiert aus „orte.gpx“\nsym: Flag");

  // Under encryption the position and notes are not stored as plain text.
  auto raw = db::instance()->queryRow("SELECT latitude, notes_markdown FROM spots WHERE id = ?", {nah.ID});
  // Checks two things: that the query ran, and that it found a row. The direct query goes around
  // the repository, so it sees what is really stored.
  ASSERT_TRUE(raw && *raw);
  EXPECT_THAT((*raw)->text(0).value_or(""), Not(HasSubstr("51.0003")));
  EXPECT_THAT((*raw)->text(1).value_or(""), Not(HasSubstr("am Tor")));
}

// Codenames are compared by the trigger as stored, which works because encryption is off here.
// "Nah" is inserted before "Fern" is refused, so an empty table afterwards shows that the earlier
// insert was rolled back.
TEST_F(ImportServiceTest, NothingIsCreatedWhenAnyStepFails) {
  auto path = write("orte.gpx", kThree);
  // A store that refuses the second spot, as a full disk or a constraint would.
  ASSERT_TRUE(db::instance()->exec("CREATE TRIGGER refuse BEFORE INSERT ON spots WHEN NEW.codename = 'Fern' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  struct Case {
    const char* label;
    ImportChoices choices;
    const char* expected;
  };
  // The file has entries 0 to 2, so 3 is the first index out of range. Every case includes the
  // valid entry 0, so an import that went ahead in part would leave a spot behind. Fields not
  // named keep the defaults of ImportChoices.
  const Case cases[] = {
      {"store fails mid-way", {.indices = {0, 1, 2}}, "Import abgebrochen bei „Fern“, nichts wurde importiert"},
      {"index out of range", {.indices = {0, 3}}, "die Auswahl passt nicht zur Datei (Eintrag 3)"},
      {"index twice", {.indices = {0, 0}}, "die Auswahl passt nicht zur Datei (Eintrag 0)"},
      {"unknown category", {.indices = {0}, .category = "Kirche"}, "unbekannte Kategorie „Kirche“"},
      {"unknown status", {.indices = {0}, .status = "x"}, "unbekannter Status „x“"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = ImportService{}.ImportSpots(path.string(), c.choices);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message, HasSubstr(c.expected));
    // All cases share one database, so the count has to be back at zero after each of them.
    EXPECT_EQ(spotCount(), 0u);
  }
  // The first waypoint is fine and is the only one chosen, but the second has an unreadable
  // latitude. The import still fails, because the file is read as a whole before the choice is
  // applied.
  auto broken = write("kaputt.gpx", "<gpx><wpt lat=\"1\" lon=\"2\"/><wpt lat=\"x\" lon=\"2\"/></gpx>");
  auto made = ImportService{}.ImportSpots(broken.string(), {.indices = {0}});
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message, HasSubstr("„kaputt.gpx“ kann nicht importiert werden"));
  EXPECT_EQ(spotCount(), 0u);
}

TEST_F(ImportServiceTest, OurOwnGpxAndKmlExportsReadBackWithTheSameNamesAndPositions) {
  struct Want {
    std::string name;
    double lat, lon;
  };
  // Names cover characters that XML must escape and a non-ASCII letter; positions cover negative
  // values, a latitude near the equator and a longitude close to 180.
  const std::vector<Want> want = {{"Zeche & <Nord>", 51.430123, 6.881234}, {"Süd", -33.5, -70.25}, {"Ost", 0.3, 179.9}};
  std::vector<int64_t> ids;
  // The IDs are collected in the order of want, and the tour gets them in that order, which lets
  // the points be compared by index below.
  for (const auto& w : want) ids.push_back(addSpot(w.name, w.lat, w.lon));
  auto tour = tours::CreateTour(0, "Runde", "2026-06-15", "");
  ASSERT_TRUE(tour) << tour.error().message;
  ASSERT_TRUE(tours::UpdateTourSpots(*tour, ids));

  ExportService exporter(dataDir());
  const fs::path out = dataDir() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(exporter.ExportTourToGPX(*tour, (out / "runde.gpx").string()));
  ASSERT_TRUE(exporter.ExportTourToKML(*tour, (out / "runde.kml").string()));

  for (const char* file : {"runde.gpx", "runde.kml"}) {
    SCOPED_TRACE(file);
    // The exported spots are still in the catalogue, so the preview should match all three. The
    // route line in the KML must not add a fourth duplicate.
    auto p = ImportService{}.PreviewImport((out / file).string());
    ASSERT_TRUE(p) << p.error().message;
    std::vector<const import::Candidate*> points;  // the KML's route line is a place of its own
    for (const auto& it : p->items) {
      bool line = false;
      // One tag with the key "geometry" is enough to mark a line, wherever it stands among the
      // tags.
      for (const auto& [k, v] : it.candidate.tags) line |= k == "geometry";
      if (!line) points.push_back(&it.candidate);
    }
    // Must stop the test on a mismatch, since the loop below indexes points by the size of want.
    ASSERT_EQ(points.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(points[i]->name, want[i].name);
      EXPECT_NEAR(points[i]->lat, want[i].lat, 1e-6);  // KML carries six decimals
      EXPECT_NEAR(points[i]->lon, want[i].lon, 1e-6);
    }
    // Each one is already in the catalogue.
    EXPECT_EQ(p->duplicates, want.size());
  }
}

}  // namespace
}  // namespace quorvel
