/*
 * Exports tours from a test database to GPX and KML and judges the files from outside. The fixture
 * inserts spots, tours and waypoints; exportBoth writes both formats and has xmllint check them
 * against the published schemas; babel then reads them back through gpsbabel as a list of points.
 * Further tests cover the description text, replacing existing files, failed writes, the refusal
 * to overwrite the program's own data, and damaged input. Tests that need encrypted rows set the
 * key and the switch before they insert, since the helpers encrypt with what is in force at that
 * moment.
 */
#include "services/export_service.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "db/crypto.h"
#include "db/database.h"
#include "services/recherche_service.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSchemas = QUORVEL_SOURCE_DIR "/tests/data/schemas";

// A status of -1 means the command could not be started or did not exit normally.
struct CommandResult {
  int status = -1;
  std::string output;
};

// The command runs through the shell with its error output merged in, so a failed check can print
// the reason. The text after a tool's messages and its real output is therefore one stream.
CommandResult runCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  // WEXITSTATUS has a meaning just for a process that exited by itself, so one ended by a signal
  // is reported as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Single quotes keep spaces and shell characters in the path literal. The path itself must not
// contain a single quote.
std::string shellArg(const fs::path& p) { return "'" + p.string() + "'"; }

// The published schema is the judge of validity.
void expectValid(const fs::path& file, const std::string& schema) {
  // --nonet forbids fetching from the network, so whatever a schema refers to has to be found
  // locally. Exit status 0 means valid.
  auto r = runCommand("xmllint --noout --nonet --schema " + shellArg(fs::path(kSchemas) / schema) + " " + shellArg(file));
  EXPECT_EQ(r.status, 0) << r.output << "\n" << testing::readFile(file);
}

// Coordinates stay as the printed text, so comparing two points is exact and needs no tolerance.
struct Point {
  std::string lat, lon, name;
  bool operator==(const Point&) const = default;
};

// Lets gtest print readable points when two lists differ.
std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.lat << "," << p.lon << "," << p.name << ")";
}

// Splits one CSV line. It starts with one empty field, so an empty line gives one field and a
// trailing comma gives an empty last one. For example 1,"A ""x"", B" becomes the two fields 1 and
// A "x", B.
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> out(1);
  bool inQuotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inQuotes) {
      // Inside quotes a doubled quote stands for one quote character. This has to be tested before
      // the single quote, which closes the field.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back().push_back('"');
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        out.back().push_back(c);
      }
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// What a real consumer reads from the file: `what` is -w (waypoints), -r (routes) or -t
// (tracks); lat/lon as gpsbabel prints them (six decimals).
std::vector<Point> babel(const std::string& format, const std::string& what, const fs::path& file) {
  // "-F -" sends the CSV to standard output, where runCommand collects it.
  auto r = runCommand("gpsbabel " + what + " -i " + format + " -f " + shellArg(file) + " -o unicsv -F -");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Point> points;
  size_t pos = 0;
  bool header = true;
  while (pos < r.output.size()) {
    size_t eol = r.output.find('\n', pos);
    // The last line may lack a line break. Its end is then the end of the text, and pos moves past
    // it, which ends the loop.
    if (eol == std::string::npos) eol = r.output.size();
    std::string line = r.output.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (header) {
      header = false;
      continue;
    }
    auto f = csvFields(line);
    // The first column is skipped, and latitude and longitude are the next two, so a line with
    // fewer than three fields holds no point. The name is optional because track points come
    // without one.
    if (f.size() < 3) continue;
    points.push_back({f[1], f[2], f.size() > 3 ? f[3] : ""});
  }
  return points;
}

// The service under test is built without naming a data folder, and
// OwnDataFilesAreRefusedAsTargets shows that it still guards the files in dataDir().
class ExportServiceTest : public testing::CatalogueTest {
 protected:
  static db::Database& database() { return *db::instance(); }

  // The real name and both coordinates pass through crypto with the key and switch in force at the
  // call, while the codename is stored as plain text. The encrypted values are used unchecked, so
  // encryption has to succeed here.
  static int64_t insertSpot(const std::string& codename, const std::string& realName, double lat, double lon,
                            const std::string& category = "Industrial", const std::string& status = "Unexplored",
                            const std::string& danger = "Low") {
    auto real = crypto::EncryptValue(realName);
    auto latP = crypto::coordinateParam(lat, *crypto::snapshot());
    auto lonP = crypto::coordinateParam(lon, *crypto::snapshot());
    auto r = database().run(
        "INSERT INTO spots (codename, real_name, latitude, longitude, category, status, danger_level, accessibility)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, 'Open')",
        {codename, *real, *latP, *lonP, category, status, danger});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r->lastInsertId;
  }

  static int64_t insertTour(const std::string& title, const std::string& description,
                            const std::vector<int64_t>& spotIds) {
    auto r = database().run("INSERT INTO tours (title, planned_date, description) VALUES (?, '2026-06-15', ?)",
                            {title, description});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // Visiting order counts from 1 in the order of the vector, which is the order the exported
    // route has to follow.
    int order = 1;
    for (int64_t id : spotIds)
      EXPECT_TRUE(database()
                      .run("INSERT INTO tour_spots (tour_id, spot_id, visit_order) VALUES (?, ?, ?)",
                           {r->lastInsertId, id, order++})
                      .has_value());
    return r->lastInsertId;
  }

  int64_t addWaypoint(int64_t spotId, const std::string& type, double lat, double lon, const std::string& desc) {
    auto r = recherche.CreateWaypoint(SpotWaypoint{0, spotId, type, lat, lon, desc});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return *r;
  }

  // Builds the path and creates nothing. A test that does not go through exportBoth has to make
  // the folder itself, because the exporter fails when it is missing.
  fs::path out(const std::string& name) const { return dataDir() / "out" / name; }

  // Exports both formats, checks them against the schemas and returns the two texts.
  std::pair<std::string, std::string> exportBoth(int64_t tourId) {
    fs::create_directories(dataDir() / "out");
    auto g = svc.ExportTourToGPX(tourId, out("tour.gpx").string());
    EXPECT_TRUE(g.has_value()) << g.error().message;
    auto k = svc.ExportTourToKML(tourId, out("tour.kml").string());
    EXPECT_TRUE(k.has_value()) << k.error().message;
    // Because the check sits here, each test that uses exportBoth also proves that both files are
    // valid.
    expectValid(out("tour.gpx"), "gpx11.xsd");
    expectValid(out("tour.kml"), "ogckml22.xsd");
    return {testing::readFile(out("tour.gpx")), testing::readFile(out("tour.kml"))};
  }

  ExportService svc;
  RechercheService recherche;
};

TEST_F(ExportServiceTest, TourWithoutSpotsHasNoPointsNoRouteAndNoFolders) {
  int64_t id = insertTour("Leer", "Nur Text", {});
  auto [gpx, kml] = exportBoth(id);
  // Without spots the GPX root is closed on the same line. The tour's name and description do not
  // appear in it, while the KML document keeps both.
  EXPECT_EQ(gpx,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"Quorvel\" xmlns=\"http://www.topografix.com/GPX/1/1\"></gpx>");
  EXPECT_EQ(kml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
            "  <Document>\n"
            "    <name>Leer</name>\n"
            "    <description>Nur Text</description>\n"
            "  </Document>\n"
            "</kml>");
  // Empty lists here also mean that gpsbabel accepted the files, as babel expects exit status 0.
  EXPECT_TRUE(babel("gpx", "-w", out("tour.gpx")).empty());
  EXPECT_TRUE(babel("kml", "-w", out("tour.kml")).empty());
}

// The whole file for one spot with one waypoint: layout, number forms, the route with a
// single point in GPX and none in KML.
TEST_F(ExportServiceTest, OneSpotTourMatchesTheExpectedDocuments) {
  int64_t spot = insertSpot("Zeche", "Zeche Zollern", 51.5, 7, "Industrial", "Visited", "Medium");
  // The longitude 7.0000001 tells the two number forms apart: GPX keeps each digit, KML rounds to
  // six decimals and writes 7.000000. The empty description gives no desc element in GPX but an
  // empty paragraph in KML.
  addWaypoint(spot, "Parking", 51.513, 7.0000001, "");
  int64_t id = insertTour("Ruhr", "", {spot});
  auto [gpx, kml] = exportBoth(id);
  EXPECT_EQ(gpx,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"Quorvel\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
            "  <wpt lat=\"51.5\" lon=\"7\">\n"
            "    <name>Zeche</name>\n"
            "    <desc>Kategorie: Industrial | Status: Visited | Gefahr: Medium</desc>\n"
            "  </wpt>\n"
            "  <wpt lat=\"51.513\" lon=\"7.0000001\">\n"
            "    <name>Zeche - Parking</name>\n"
            "  </wpt>\n"
            "  <rte>\n"
            "    <name>Ruhr</name>\n"
            "    <rtept lat=\"51.5\" lon=\"7\">\n"
            "      <name>Zeche</name>\n"
            "    </rtept>\n"
            "  </rte>\n"
            "</gpx>");
  // KML puts longitude before latitude, the reverse of the attributes above. The real name appears
  // here in the description, while the GPX file carries just the codename.
  EXPECT_EQ(kml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
            "  <Document>\n"
            "    <name>Ruhr</name>\n"
            "    <description></description>\n"
            "    <Folder>\n"
            "      <name>Zeche</name>\n"
            "      <Folder>\n"
            "        <name>Objekt</name>\n"
            "        <Placemark>\n"
            "          <name>Zeche</name>\n"
            "          <description><![CDATA[<h3>Zeche Zollern</h3><p>Kategorie: Industrial<br/>Status: "
            "Visited<br/>Gefahr: Medium</p>]]></description>\n"
            "          <Point>\n"
            "            <coordinates>7.000000,51.500000,0</coordinates>\n"
            "          </Point>\n"
            "        </Placemark>\n"
            "      </Folder>\n"
            "      <Folder>\n"
            "        <name>Zugangsdaten</name>\n"
            "        <Placemark>\n"
            "          <name>Parking</name>\n"
            "          <description><![CDATA[<p></p>]]></description>\n"
            "          <Point>\n"
            "            <coordinates>7.000000,51.513000,0</coordinates>\n"
            "          </Point>\n"
            "        </Placemark>\n"
            "      </Folder>\n"
            "    </Folder>\n"
            "  </Document>\n"
            "</kml>");
  EXPECT_EQ(babel("gpx", "-r", out("tour.gpx")), (std::vector<Point>{{"51.500000", "7.000000", "Zeche"}}));
}

// Several spots with waypoints, the lock on, and the awkward characters: what a consumer
// reads back must be the same points in the same order with the same texts.
TEST_F(ExportServiceTest, FullTourReadsBackThroughAConsumerWithTheSamePointsInOrder) {
  // The key and the switch are set before the inserts, so the rows are stored encrypted and the
  // export has to decrypt them.
  crypto::setEncryptionKey(std::string(32, 'k'));
  crypto::setEncryptionEnabled(true);
  int64_t a = insertSpot("A & B", "Werk <Nord> & \"Süd\" ]]> Ende", 51.43, 6.88, "Military", "Researched", "High");
  int64_t b = insertSpot("Bunker 7", "Bunker", -33.5, -70.25);
  // In double arithmetic 0.1 + 0.2 is 0.30000000000000004. GPX must write it in full, while KML
  // rounds it to 0.300000.
  int64_t c = insertSpot("Klinik", "Heilstätte", 0.1 + 0.2, 179.9);
  addWaypoint(a, "Entry Point", 51.4301, 6.8801, "Zaun ]]> Lücke & <Tor>\nzweite\tZeile \"x\" 'y'");
  addWaypoint(a, "Camera/Infiltration", 51.4302, 6.8802, "");
  addWaypoint(c, "Structure", 0.5, 179.5, "Turm");
  int64_t id = insertTour("Tour \"Ost\" & West", "{\"general_description\":\"Allgemein <b>&</b>\",\"legs\":[]}", {a, b, c});
  auto [gpx, kml] = exportBoth(id);

  EXPECT_THAT(gpx, HasSubstr("<name>A &amp; B</name>"));
  EXPECT_THAT(gpx, HasSubstr("<wpt lat=\"0.30000000000000004\" lon=\"179.9\">"));
  // The line break and the tab are written as character references, so that they come back
  // unchanged when the file is parsed.
  EXPECT_THAT(gpx, HasSubstr("<desc>Zaun ]]&gt; Lücke &amp; &lt;Tor&gt;&#xA;zweite&#x9;Zeile &#34;x&#34; &#39;y&#39;</desc>"));
  EXPECT_THAT(gpx, HasSubstr("<name>Tour &#34;Ost&#34; &amp; West</name>"));
  EXPECT_THAT(kml, HasSubstr("<name>A &amp; B</name>"));
  // The tour's description is a planner document in JSON. Just its general_description gets into
  // the file, escaped as plain text and not as markup.
  EXPECT_THAT(kml, HasSubstr("<description>Allgemein &lt;b&gt;&amp;&lt;/b&gt;</description>"));
  // The bare ampersand stays in CDATA; "]]>" splits the section instead of ending it.
  EXPECT_THAT(kml, HasSubstr("<description><![CDATA[<h3>Werk <Nord> & \"Süd\" ]]]]><![CDATA[> Ende</h3>"));
  EXPECT_THAT(kml, HasSubstr("<name>Route: Tour &#34;Ost&#34; &amp; West</name>"));
  // The route line holds the three spots and none of the waypoints, each as longitude, latitude
  // and a height of 0.
  EXPECT_THAT(kml,
              HasSubstr("<coordinates>&#xA;          6.880000,51.430000,0&#xA;          -70.250000,-33.500000,0&#xA;"
                        "          179.900000,0.300000,0&#xA;        </coordinates>"));

  // Texts read back exactly, through an XML parser.
  pugi::xml_document gdoc, kdoc;
  ASSERT_TRUE(gdoc.load_string(gpx.c_str()));
  ASSERT_TRUE(kdoc.load_string(kml.c_str()));
  auto gwpts = gdoc.select_nodes("/gpx/wpt");
  // Three spots and three waypoints. Each spot is followed directly by its own waypoints, so index
  // 1 is the first waypoint of "A & B" and index 2 the one without a description.
  ASSERT_EQ(gwpts.size(), 6u);
  EXPECT_STREQ(gwpts[1].node().child_value("desc"), "Zaun ]]> Lücke & <Tor>\nzweite\tZeile \"x\" 'y'");
  EXPECT_FALSE(gwpts[2].node().child("desc"));  // empty description: no element
  auto descs = kdoc.select_nodes("//Placemark/description");
  ASSERT_EQ(descs.size(), 6u);
  // A text containing "]]>" is spread over two CDATA sections, which the parser gives as separate
  // children. Joining them restores the text, whereas child_value() would return the first piece
  // alone.
  auto cdataText = [](pugi::xml_node n) {
    std::string s;
    for (auto c : n.children()) s += c.value();
    return s;
  };
  EXPECT_EQ(cdataText(descs[0].node()),
            "<h3>Werk <Nord> & \"Süd\" ]]> Ende</h3><p>Kategorie: Military<br/>Status: Researched<br/>Gefahr: High</p>");
  EXPECT_EQ(cdataText(descs[1].node()), "<p>Zaun ]]> Lücke & <Tor>\nzweite\tZeile \"x\" 'y'</p>");
  EXPECT_EQ(cdataText(descs[2].node()), "<p></p>");
  EXPECT_EQ(std::string(kdoc.select_node("//LineString/coordinates").node().child_value()),
            "\n          6.880000,51.430000,0\n          -70.250000,-33.500000,0\n          179.900000,0.300000,0\n        ");

  // Each waypoint's name starts with the codename of its spot, since a GPX file has no folders to
  // show where it belongs. The KML names further down lack that prefix because they stand inside
  // the spot's folder.
  const std::vector<Point> waypoints = {
      {"51.430000", "6.880000", "A & B"},
      {"51.430100", "6.880100", "A & B - Entry Point"},
      {"51.430200", "6.880200", "A & B - Camera/Infiltration"},
      {"-33.500000", "-70.250000", "Bunker 7"},
      {"0.300000", "179.900000", "Klinik"},
      {"0.500000", "179.500000", "Klinik - Structure"},
  };
  const std::vector<Point> route = {
      {"51.430000", "6.880000", "A & B"}, {"-33.500000", "-70.250000", "Bunker 7"}, {"0.300000", "179.900000", "Klinik"}};
  EXPECT_EQ(babel("gpx", "-w", out("tour.gpx")), waypoints);
  EXPECT_EQ(babel("gpx", "-r", out("tour.gpx")), route);

  const std::vector<Point> placemarks = {
      {"51.430000", "6.880000", "A & B"},      {"51.430100", "6.880100", "Entry Point"},
      {"51.430200", "6.880200", "Camera/Infiltration"}, {"-33.500000", "-70.250000", "Bunker 7"},
      {"0.300000", "179.900000", "Klinik"},    {"0.500000", "179.500000", "Structure"},
  };
  EXPECT_EQ(babel("kml", "-w", out("tour.kml")), placemarks);
  auto line = babel("kml", "-t", out("tour.kml"));
  ASSERT_EQ(line.size(), 3u);
  // Track points carry no names to compare, so the KML line is checked against the GPX route by
  // coordinates.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::pair(line[i].lat, line[i].lon), std::pair(route[i].lat, route[i].lon));
}

TEST(TourDescriptionTextTest, TakesTheGeneralDescriptionOfAPlannerDocumentOnly) {
  struct Case {
    std::string in, want;
  };
  // The description is read from a text that is one whole JSON object, with white space around it
  // ignored, including Unicode spaces. A missing or null entry gives "". Whatever does not fit
  // comes back unchanged: broken JSON, text after the object, an array, or a number as in 42.
  const Case cases[] = {
      {"{\"general_description\":\"Treffpunkt 8 Uhr\",\"legs\":[1]}", "Treffpunkt 8 Uhr"},
      {"  \n{\"general_description\":\"mit Rand\"}\t ", "mit Rand"},
      {"\u00a0{\"general_description\":\"Unicode-Rand\"}\u3000\u2009", "Unicode-Rand"},
      {"{\"legs\":[]}", ""},
      {"{\"general_description\":null}", ""},
      {"   Klartext mit Rand  ", "   Klartext mit Rand  "},
      {"{kein json", "{kein json"},
      {"{\"general_description\":\"a\"} trailing", "{\"general_description\":\"a\"} trailing"},
      {"{\"general_description\":42}", "{\"general_description\":42}"},
      {"[\"general_description\"]", "[\"general_description\"]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExportService::tourDescriptionText(c.in), c.want) << c.in;
}

TEST_F(ExportServiceTest, KmlDocumentDescriptionFollowsTheTourDescription) {
  int64_t spot = insertSpot("S", "R", 50, 6);
  const std::pair<std::string, std::string> cases[] = {
      {"{\"general_description\":\"Allgemein\"}", "<description>Allgemein</description>"},
      {"  Plain\nmit Zeile", "<description>  Plain&#xA;mit Zeile</description>"},
      {"{ungültig", "<description>{ungültig</description>"},
  };
  for (const auto& [desc, want] : cases) {
    // Each case gets its own tour, but the files have the same names, so every round replaces the
    // last one's output.
    int64_t id = insertTour("T", desc, {spot});
    EXPECT_THAT(exportBoth(id).second, HasSubstr(want)) << desc;
  }
}

TEST_F(ExportServiceTest, ExistingFileIsReplacedWithMode0644AndNoTemporaryFileRemains) {
  int64_t spot = insertSpot("S", "R", 50, 6);
  int64_t id = insertTour("T", "", {spot});
  fs::create_directories(dataDir() / "out");
  for (const char* name : {"tour.gpx", "tour.kml"}) {
    // The old content is far longer than the export, so a file overwritten in place without being
    // cut would not end with the closing tag. The wide-open mode shows that the new file does not
    // take over the old permissions.
    testing::writeFile(out(name), std::string(100000, 'x'));
    fs::permissions(out(name), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  }
  auto [gpx, kml] = exportBoth(id);
  EXPECT_TRUE(gpx.starts_with("<?xml")) << gpx.substr(0, 20);
  EXPECT_TRUE(gpx.ends_with("</gpx>"));
  EXPECT_TRUE(kml.ends_with("</kml>"));
  for (const char* name : {"tour.gpx", "tour.kml"}) {
    struct stat st{};
    ASSERT_EQ(::stat(out(name).c_str(), &st), 0);
    // The mask removes the file type bits, which stat returns together with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dataDir() / "out")) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("tour.gpx", "tour.kml"));
}

TEST_F(ExportServiceTest, MissingTourWritesNothingAndKeepsAnExistingFile) {
  fs::create_directories(dataDir() / "out");
  testing::writeFile(out("keep.gpx"), "old");
  // The tour has to be looked up before the target is touched. If the file were opened first,
  // "old" would be lost even though the export fails.
  auto g = svc.ExportTourToGPX(4711, out("keep.gpx").string());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "tour with ID 4711 not found");
  auto k = svc.ExportTourToKML(4711, out("new.kml").string());
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message, "tour with ID 4711 not found");
  EXPECT_EQ(testing::readFile(out("keep.gpx")), "old");
  EXPECT_FALSE(fs::exists(out("new.kml")));
}

TEST_F(ExportServiceTest, FailedWriteReportsTheCauseAndLeavesNoTrace) {
  int64_t id = insertTour("T", "", {insertSpot("S", "R", 50, 6)});
  // The exporter does not create missing folders. The message names the path and the system's
  // reason, so the user can see what went wrong.
  auto missing = svc.ExportTourToGPX(id, (dataDir() / "nope" / "t.gpx").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "failed to write GPX file: open " + (dataDir() / "nope" / "t.gpx").string() + ": No such file or directory");

  // A folder in the way: the rename fails, the folder and its content stay, no temp file.
  fs::create_directories(out("busy.kml") / "inner");
  auto busy = svc.ExportTourToKML(id, out("busy.kml").string());
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().message, HasSubstr("failed to write KML file: rename"));
  EXPECT_TRUE(fs::is_directory(out("busy.kml") / "inner"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dataDir() / "out")) ++entries;
  // The listing is not recursive, so the single entry is busy.kml itself. A leftover temporary
  // file would make it two.
  EXPECT_EQ(entries, 1u);
}

// The program's own files are refused however the path names them; anything else is written.
TEST_F(ExportServiceTest, OwnDataFilesAreRefusedAsTargets) {
  int64_t id = insertTour("T", "", {insertSpot("S", "R", 50, 6)});
  const fs::path d = dataDir();
  for (const char* name : {"settings.json", "plugins_config.json", "osint_store.db", "backups/backup_20260301_093012.db",
                           "media/1/photo.jpg", "tiles/3/4/5.png", "plugins/p.js", "uploads/u.bin"})
    testing::writeFile(d / name, "own");
  // A folder called media that is not the program's own one, to show that the name alone does not
  // cause a refusal.
  fs::create_directories(d / "out" / "media");
  fs::create_symlink(d / "database.db", d / "out" / "link.gpx");
  // The journal file does not exist, so this link points to nothing. Writing through it would
  // create a file beside the database, which is why it is refused as well and checked again at the
  // end.
  fs::create_symlink(d / "database.db-journal", d / "out" / "dangling.gpx");
  fs::create_symlink(d, d / "out" / "folder");
  const std::string dbBytes = testing::readFile(d / "database.db");

  // The path is judged by where it leads, after "..", and links are followed. So out/folder, a
  // link to the data folder, is refused for media/new.kml but accepted for out/via-link.gpx. The
  // target need not exist: media/tour.gpx is refused for its folder. File names have to match
  // properly, so database.db.gpx and my-settings.json may be written.
  struct Case {
    fs::path target;
    bool refused;
  } cases[] = {
      {d / "database.db", true},
      {d / "database.db-wal", true},
      {d / "database.db-shm", true},
      {d / "database.db-journal", true},
      {d / "settings.json", true},
      {d / "settings.json.damaged-20260301_093012", true},
      {d / ".settings.json.tmp-123", true},
      {d / "plugins_config.json", true},
      {d / "osint_store.db", true},
      {d / "osint_store.db-wal", true},
      {d / "backups" / "backup_20260301_093012.db", true},
      {d / "backups" / "new.gpx", true},
      {d / "media" / "1" / "photo.jpg", true},
      {d / "media" / "tour.gpx", true},
      {d / "tiles" / "3" / "4" / "5.png", true},
      {d / "plugins" / "p.js", true},
      {d / "uploads" / "u.bin", true},
      {d / "webview_cache" / "x.kml", true},
      {d.parent_path() / d.filename() / ".." / d.filename() / "database.db", true},
      {d / "out" / ".." / "settings.json", true},
      {d / "media" / ".." / "database.db", true},
      {d / "out" / "link.gpx", true},
      {d / "out" / "dangling.gpx", true},
      {d / "out" / "folder" / "settings.json", true},
      {d / "out" / "folder" / "media" / "new.kml", true},
      {d / "out" / "tour.gpx", false},
      {d / "database.db.gpx", false},
      {d / "my-settings.json", false},
      {d / "out" / "media" / "tour.kml", false},
      {d / "out" / "folder" / "out" / "via-link.gpx", false},
  };
  for (const auto& c : cases) {
    // Both exporters go through the whole table whatever the extension, so neither can skip the
    // guard.
    for (auto exportTo : {&ExportService::ExportTourToGPX, &ExportService::ExportTourToKML}) {
      auto r = (svc.*exportTo)(id, c.target.string());
      if (c.refused) {
        // ASSERT, because the next line reads error(), which must not be touched on a success.
        ASSERT_FALSE(r.has_value()) << c.target;
        EXPECT_EQ(r.error().message, kOwnDataRefused) << c.target;
      } else {
        // gtest evaluates the streamed message just when the check fails, so error() is not read
        // on a success.
        EXPECT_TRUE(r.has_value()) << c.target << ": " << r.error().message;
      }
    }
  }
  // The refusals above prove little if the file was changed before the error came back, so the
  // contents are compared too.
  EXPECT_EQ(testing::readFile(d / "database.db"), dbBytes);
  EXPECT_EQ(testing::readFile(d / "settings.json"), "own");
  EXPECT_EQ(testing::readFile(d / "backups" / "backup_20260301_093012.db"), "own");
  EXPECT_FALSE(fs::exists(d / "database.db-journal"));
  EXPECT_TRUE(fs::is_symlink(d / "out" / "link.gpx"));
  EXPECT_FALSE(fs::exists(d / "media" / "tour.gpx"));

  // An explicitly named data folder is guarded the same way.
  ExportService other(d / "out");
  // With "out" as the data folder, out/database.db is an own file by its place and name, although
  // it does not exist.
  EXPECT_EQ(other.ExportTourToGPX(id, (d / "out" / "database.db").string()).error().message, kOwnDataRefused);
}

// Waypoint trouble never fails an export: undecryptable values become "" and 0, an
// unreadable row leaves the spot without waypoints.
TEST_F(ExportServiceTest, UnreadableWaypointsDegradeInsteadOfFailing) {
  int64_t a = insertSpot("A", "RA", 50, 6);
  int64_t b = insertSpot("B", "RB", 51, 7);
  crypto::setEncryptionKey(std::string(32, 'o'));
  crypto::setEncryptionEnabled(true);
  addWaypoint(a, "Parking", 50.1, 6.1, "geheim");
  // The waypoint was stored with another key, so its coordinates and description can no longer be
  // decrypted. It stays in the export at 0, 0 without a description.
  crypto::setEncryptionKey(std::string(32, 'k'));
  // Written with plain SQL because CreateWaypoint takes the type as a string, which cannot be
  // NULL.
  ASSERT_TRUE(database()
                  .run("INSERT INTO spot_waypoints (spot_id, wp_type, latitude, longitude) VALUES (?, NULL, 1, 2)", {b})
                  .has_value());
  int64_t id = insertTour("T", "", {a, b});
  auto [gpx, kml] = exportBoth(id);
  EXPECT_THAT(gpx, HasSubstr("<wpt lat=\"0\" lon=\"0\">\n    <name>A - Parking</name>\n  </wpt>"));
  EXPECT_THAT(gpx, Not(HasSubstr("<name>B - ")));
  EXPECT_THAT(kml, HasSubstr("<name>Parking</name>\n          <description><![CDATA[<p></p>]]></description>"));
  // The folder for spot B's waypoints is still written, but it is empty.
  EXPECT_THAT(kml, HasSubstr("<Folder>\n        <name>Zugangsdaten</name>\n      </Folder>"));
}

TEST_F(ExportServiceTest, ControlCharactersBecomeReplacementCharactersSoTheFileStaysWellFormed) {
  // The second name is put together from two literals because B is a hex digit and would be read
  // as part of the \x01 escape. It also ends in a byte that is not valid UTF-8.
  int64_t spot = insertSpot(std::string("Bell\x07") + "X", std::string("Null\x01") + "Byte \xFF", 50, 6);
  int64_t id = insertTour("T", "", {spot});
  auto [gpx, kml] = exportBoth(id);
  EXPECT_THAT(gpx, HasSubstr("<name>Bell\xEF\xBF\xBDX</name>"));
  // The bytes EF BF BD are U+FFFD in UTF-8. The control character and the invalid byte each become
  // one of them.
  EXPECT_THAT(kml, HasSubstr("<h3>Null\xEF\xBF\xBD" "Byte \xEF\xBF\xBD</h3>"));
}

TEST_F(ExportServiceTest, ExportNeedsTheDatabase) {
  // Takes the database away from the services. Both exporters then report which step failed in
  // front of the cause, while getWaypointsForSpot passes the bare cause on.
  db::setInstance(nullptr);
  auto g = svc.ExportTourToGPX(1, out("x.gpx").string());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "failed to fetch tour for GPX export: database instance is not initialized");
  auto k = svc.ExportTourToKML(1, out("x.kml").string());
  EXPECT_EQ(k.error().message, "failed to fetch tour for KML export: database instance is not initialized");
  EXPECT_EQ(svc.getWaypointsForSpot(1).error().message, "database instance is not initialized");
}

}  // namespace
}  // namespace quorvel
