// The readers on small files of each kind, ours and ones written by another program.
#include "services/import/import_reader.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <zip.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvel::import {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

// A GPX 1.1 file as a GPS device writes it: namespaced, with extra elements.
const std::string kGpx = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
  <metadata><name>Liste</name></metadata>
  <wpt lat="51.4301" lon="6.8812"><ele>42</ele><name>Zeche  Nord</name><desc>Tor &lt;b&gt;offen&lt;/b&gt;</desc><sym>Flag</sym></wpt>
  <wpt lat="-33.5" lon="151.25"><name>Süd</name></wpt>
  <rte><rtept lat="50" lon="7"><name>R1</name></rtept></rte>
  <trk><trkseg><trkpt lat="50.5" lon="7.5"/></trkseg></trk>
</gpx>)";

// Five placemarks, one of them without geometry. KML writes longitude first, so 6.5,51.5,0 means
// lat 51.5, lon 6.5 and a height.
const std::string kKml = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><name>Doc</name>
  <Placemark><name>Lose</name><Point><coordinates>6.5,51.5,0</coordinates></Point></Placemark>
  <Folder><name>Kliniken</name>
    <Folder><name>West</name>
      <Placemark><name>Heilstätte</name><description><![CDATA[<p>Alt<br/>Baujahr &amp; 1900</p>]]></description>
        <ExtendedData><Data name="quelle"><value>Archiv</value></Data></ExtendedData>
        <Point><coordinates> 7.25,52.75 </coordinates></Point></Placemark>
    </Folder>
    <Placemark><name>Halle</name><Polygon><outerBoundaryIs><LinearRing><coordinates>
      7,50 8,50 8,51 7,51 7,50</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
    <Placemark><name>Weg</name><LineString><coordinates>1,2 3,4</coordinates></LineString></Placemark>
    <Placemark><name>Ohne Ort</name></Placemark>
  </Folder>
</Document></kml>)";

// Covers a point, a polygon with a title instead of a name, and a feature whose geometry is null.
// GeoJSON also puts longitude first.
const std::string kGeoJson = R"({"type":"FeatureCollection","features":[
  {"type":"Feature","geometry":{"type":"Point","coordinates":[6.9,51.4]},
   "properties":{"name":"Bunker","description":"Eingang <i>verschüttet</i>","height":12,"open":false}},
  {"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[10,20],[12,20],[12,24],[10,20]]]},"properties":{"title":"Fläche"}},
  {"type":"Feature","geometry":null,"properties":{"name":"nirgends"}}
]})";

// Writes the bytes under the given name and imports that file. The name has to carry the right
// extension, and it comes back as sourceFile.
Result<std::vector<Candidate>> readText(const fs::path& dir, const std::string& name, const std::string& bytes,
                                        ReadOptions options = {}) {
  testing::writeFile(dir / name, bytes);
  return readFile((dir / name).string(), options);
}

// Returns an empty string on success and otherwise the step that failed, so the caller can assert
// on it and stop its own test. Entries are added in the order given, which the choice of the KML
// below depends on.
std::string makeKmz(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return "zip_open failed";
  for (const auto& [name, bytes] : entries) {
    // The copy has to outlive this loop, and the 0 in the next call leaves libzip without the duty
    // to free it.
    auto* copy = new std::string(bytes);  // libzip reads it at close
    zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  }
  return zip_close(z) == 0 ? "" : "zip_close failed";
}

TEST(ImportReaders, GpxWaypointsAndOnRequestRoutesAndTracks) {
  testing::TempDir dir;
  // The upper-case extension is deliberate: it must be recognised like .gpx.
  auto got = readText(dir.path(), "Tour.GPX", kGpx);
  ASSERT_TRUE(got) << got.error().message;
  // Without options only the two waypoints count; the route and track points are left out.
  ASSERT_EQ(got->size(), 2u);
  const auto& a = (*got)[0];
  // The two spaces in the file become one.
  EXPECT_EQ(a.name, "Zeche Nord");
  EXPECT_DOUBLE_EQ(a.lat, 51.4301);
  EXPECT_DOUBLE_EQ(a.lon, 6.8812);
  // The XML parser first turns &lt;b&gt; into a tag, and the tag is then removed from the notes.
  EXPECT_EQ(a.notes, "Tor offen");
  EXPECT_EQ(a.sourceFile, "Tour.GPX");
  EXPECT_THAT(a.tags, Contains(Pair("sym", "Flag")));
  EXPECT_THAT(a.tags, Contains(Pair("ele", "42")));
  EXPECT_EQ((*got)[1].name, "Süd");
  EXPECT_DOUBLE_EQ((*got)[1].lat, -33.5);

  auto all = readText(dir.path(), "Tour.gpx", kGpx, {.routesAndTracks = true});
  ASSERT_TRUE(all) << all.error().message;
  // Two waypoints, then one route point and one track point, in that order.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[2].name, "R1");
  EXPECT_DOUBLE_EQ((*all)[3].lat, 50.5);
}

TEST(ImportReaders, Gpx10AndLatin1Declaration) {
  testing::TempDir dir;
  // In Latin-1 the single byte FC is ü. The declaration must be followed, since the same byte is
  // invalid as UTF-8. The older 1.0 namespace has to be accepted as well.
  std::string gpx10 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                      "<gpx version=\"1.0\" xmlns=\"http://www.topografix.com/GPX/1/0\">"
                      "<wpt lat=\"48.1\" lon=\"11.5\"><name>M\xFC" "nchen</name></wpt></gpx>";
  auto got = readText(dir.path(), "alt.gpx", gpx10);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "München");
}

TEST(ImportReaders, KmlPlacemarksFoldersCentresAndDescriptions) {
  testing::TempDir dir;
  auto got = readText(dir.path(), "orte.kml", kKml);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 4u);  // the placemark without geometry is no place
  EXPECT_EQ((*got)[0].name, "Lose");
  EXPECT_DOUBLE_EQ((*got)[0].lat, 51.5);
  EXPECT_DOUBLE_EQ((*got)[0].lon, 6.5);
  const auto& h = (*got)[1];
  EXPECT_EQ(h.name, "Heilstätte");
  // The br tag becomes a line break, the p tags vanish and &amp; is decoded, although all of it
  // sits in CDATA where the XML parser changes nothing.
  EXPECT_EQ(h.notes, "Alt\nBaujahr & 1900");
  // Nested folders are joined from the outside in. The name of the Document is not part of the
  // path.
  EXPECT_THAT(h.tags, Contains(Pair("folder", "Kliniken / West")));
  EXPECT_THAT(h.tags, Contains(Pair("quelle", "Archiv")));
  EXPECT_DOUBLE_EQ(h.lat, 52.75);
  const auto& poly = (*got)[2];
  // The middle of the square from 50 to 51 and from 7 to 8. Averaging all five listed corners
  // would count the closing one twice and give 50.4.
  EXPECT_DOUBLE_EQ(poly.lat, 50.5);
  EXPECT_DOUBLE_EQ(poly.lon, 7.5);
  // The placemark follows the end of the inner folder, so West must be gone from the path again.
  EXPECT_THAT(poly.tags, Contains(Pair("folder", "Kliniken")));
  EXPECT_THAT(poly.tags, Contains(Pair("geometry", "Polygon")));
  EXPECT_DOUBLE_EQ((*got)[3].lat, 3);
  EXPECT_DOUBLE_EQ((*got)[3].lon, 2);
}

TEST(ImportReaders, KmzReadsDocKmlOrTheFirstKml) {
  testing::TempDir dir;
  auto kmz = dir.path() / "a.kmz";
  // other.kml comes before doc.kml and holds no places, so four results are possible only if
  // doc.kml is preferred over the first KML.
  ASSERT_EQ(makeKmz(kmz, {{"files/bild.png", "PNG"}, {"other.kml", "<kml/>"}, {"doc.kml", kKml}}), "");
  auto got = readFile(kmz.string());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 4u);
  // The source is the archive the user picked, not the doc.kml inside it.
  EXPECT_EQ(got->front().sourceFile, "a.kmz");

  auto first = dir.path() / "b.kmz";
  // With no doc.kml, a KML in a subfolder is taken.
  ASSERT_EQ(makeKmz(first, {{"sub/orte.kml", kKml}}), "");
  auto got2 = readFile(first.string());
  ASSERT_TRUE(got2) << got2.error().message;
  EXPECT_EQ(got2->size(), 4u);
}

TEST(ImportReaders, GeoJsonPointsCentresAndProperties) {
  testing::TempDir dir;
  auto got = readText(dir.path(), "orte.geojson", kGeoJson);
  ASSERT_TRUE(got) << got.error().message;
  // The feature with null geometry is skipped without failing the file.
  ASSERT_EQ(got->size(), 2u);
  const auto& b = (*got)[0];
  EXPECT_EQ(b.name, "Bunker");
  EXPECT_DOUBLE_EQ(b.lat, 51.4);
  EXPECT_DOUBLE_EQ(b.lon, 6.9);
  EXPECT_EQ(b.notes, "Eingang verschüttet");
  // Numbers and booleans become tags in their JSON spelling.
  EXPECT_THAT(b.tags, Contains(Pair("height", "12")));
  EXPECT_THAT(b.tags, Contains(Pair("open", "false")));
  // title stands in where a feature has no name.
  EXPECT_EQ((*got)[1].name, "Fläche");
  // The middle of the extent, not the mean of the corners: lat runs from 20 to 24 and lon from 10
  // to 12, which gives 22 and 11. The three distinct corners would average to lat 21.33.
  EXPECT_DOUBLE_EQ((*got)[1].lat, 22);
  EXPECT_DOUBLE_EQ((*got)[1].lon, 11);

  // A bare geometry without a Feature around it is one place, and .json works like .geojson.
  auto single = readText(dir.path(), "p.json", R"({"type":"Point","coordinates":[1.5,2.5]})");
  ASSERT_TRUE(single) << single.error().message;
  ASSERT_EQ(single->size(), 1u);
  EXPECT_DOUBLE_EQ(single->front().lat, 2.5);
}

TEST(ImportReaders, CsvHeadersSeparatorsAndDecimalCommas) {
  struct Case {
    const char* label;
    std::string text;
    const char* secondAt;  // where the second place starts
  };
  // The three texts hold the same two places, so one set of checks serves them all. The first adds
  // a byte order mark and CRLF line ends. With semicolons 51,25 can stand unquoted, while the
  // comma file has to quote "48,5". Doubled quotes inside a quoted field stand for one.
  const Case cases[] = {
      {"German, semicolon, decimal comma",
       "\xEF\xBB\xBFName;Breitengrad;Längengrad;Beschreibung;Kategorie\r\nZeche;51,25;6,5;Tor;Industrie\r\n\r\n"
       "\"Alt; \"\"Werk\"\"\";48,5;-11,25;\"zwei\nZeilen\";\r\n",
       "Zeile 4"},
      {"English, comma, quoted decimal comma",
       "title,Latitude,Longitude,notes,Kategorie\nZeche,51.25,6.5,Tor,Industrie\n"
       "\"Alt; \"\"Werk\"\"\",\"48,5\",-11.25,\"zwei\nZeilen\",\n",
       "Zeile 3"},
      {"tab, short names", "lat\tlon\tname\tdesc\tKategorie\n51.25\t6.5\tZeche\tTor\tIndustrie\n48.5\t-11.25\t"
                           "Alt; \"\"Werk\"\"\t\"zwei\nZeilen\"\t\n",
       "Zeile 3"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = readText(dir.path(), "liste.csv", c.text);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].name, "Zeche");
    EXPECT_DOUBLE_EQ((*got)[0].lat, 51.25);
    EXPECT_DOUBLE_EQ((*got)[0].lon, 6.5);
    EXPECT_EQ((*got)[0].notes, "Tor");
    // A column the reader has no field for is kept as a tag under its header.
    EXPECT_THAT((*got)[0].tags, Contains(Pair("Kategorie", "Industrie")));
    EXPECT_DOUBLE_EQ((*got)[1].lat, 48.5);
    EXPECT_DOUBLE_EQ((*got)[1].lon, -11.25);
    EXPECT_EQ((*got)[1].notes, "zwei\nZeilen");
    // This record spans two lines because of the break inside its quotes; the line it starts on is
    // the one reported.
    EXPECT_EQ((*got)[1].where, c.secondAt);
  }
}

// ---- Files written by another program ----

int run(const std::string& cmd) {
  // system() returns a wait status, not the exit code, so it has to be unpacked. A command ended
  // by a signal gives -1, which no caller takes for success.
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ImportReaders, FilesConvertedByGpsbabel) {
  // The shell gives a non-zero code when the program is not found, so the test is skipped there
  // instead of failing.
  if (run("gpsbabel -V") != 0) GTEST_SKIP() << "gpsbabel is not installed";
  testing::TempDir dir;
  const std::string ours = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="Quorvel" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="51.430100" lon="6.881200"><name>Zeche Nord</name><desc>Tor offen</desc></wpt>
  <wpt lat="48.137154" lon="11.576124"><name>Brauerei Süd</name></wpt>
  <wpt lat="-33.868800" lon="151.209300"><name>Hafen</name></wpt>
</gpx>)";
  testing::writeFile(dir.path() / "ours.gpx", ours);
  struct Case {
    const char* format;
    const char* file;
  };
  // One file in each format the readers know, apart from KMZ, all converted from the same three
  // waypoints.
  const Case cases[] = {{"gpx,gpxver=1.0", "g10.gpx"},
                        {"kml", "g.kml"},
                        {"unicsv", "g.csv"},
                        {"geojson", "g.geojson"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto out = dir.path() / c.file;
    // The quotes keep the shell from touching the format options and the output path.
    ASSERT_EQ(run(fmt::format("gpsbabel -i gpx -f '{}' -o {} -F '{}'", (dir.path() / "ours.gpx").string(), c.format,
                              out.string())),
              0);
    // This is the importer under test; testing::readFile in the messages below is the helper that
    // shows the raw text of the converted file.
    auto got = readFile(out.string());
    ASSERT_TRUE(got) << got.error().message << "\n" << testing::readFile(out);
    ASSERT_EQ(got->size(), 3u) << testing::readFile(out);
    EXPECT_EQ((*got)[0].name, "Zeche Nord");
    EXPECT_EQ((*got)[1].name, "Brauerei Süd");
    // The other program decides how many digits it writes, so a tolerance is needed. A millionth
    // of a degree of latitude is about 11 cm.
    EXPECT_NEAR((*got)[1].lat, 48.137154, 1e-6);
    EXPECT_NEAR((*got)[1].lon, 11.576124, 1e-6);
    EXPECT_NEAR((*got)[2].lat, -33.8688, 1e-6);
    EXPECT_NEAR((*got)[2].lon, 151.2093, 1e-6);
  }
}

}  // namespace
}  // namespace quorvel::import
