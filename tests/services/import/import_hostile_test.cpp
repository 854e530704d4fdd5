// Files that are broken or made to hurt: each fails as a whole with a German message
// naming the file and, where it helps, the line or element.
#include <filesystem>
#include <functional>
#include <string>

#include <zip.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "services/import/import_reader.h"
#include "support/test_env.h"

namespace quorvel::import {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Were the entity resolved, the waypoint name would hold the text of a local file. The table test
// below looks for "root:" in the messages for that reason.
const std::string kXxe = R"(<?xml version="1.0"?>
<!DOCTYPE gpx [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>
<gpx version="1.1"><wpt lat="1" lon="2"><name>&xxe;</name></wpt></gpx>)";

// Builds nested entities, each made of ten references to the one before. About a kilobyte of text
// would expand to 10^9 times "lol", roughly 3 GB.
std::string laughs() {
  std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE kml [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i)
    s += fmt::format("<!ENTITY lol{} \"{}\">\n", i, [&] {
      std::string r;
      // Level 1 refers to the plain &lol; and so needs an empty suffix; level 2 refers to &lol1;,
      // and so on up to 9.
      for (int k = 0; k < 10; ++k) r += fmt::format("&lol{};", i == 1 ? std::string() : std::to_string(i - 1));
      return r;
    }());
  return s + "]>\n<kml><Placemark><name>&lol9;</name><Point><coordinates>1,2</coordinates></Point></Placemark></kml>";
}

std::string gpxWith(const std::string& wpts) {
  return "<?xml version=\"1.0\"?><gpx version=\"1.1\">\n" + wpts + "\n</gpx>";
}

// fill adds the entries while the archive is open; the file is written only by zip_close.
// ASSERT_NE needs a void function and leaves only this helper, not the test that called it.
void makeZip(const fs::path& file, const std::function<void(zip_t*)>& fill) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  fill(z);
  ASSERT_EQ(zip_close(z), 0);
}

void addEntry(zip_t* z, const std::string& name, const std::string& bytes) {
  auto* copy = new std::string(bytes);  // read at close; leaked on purpose in a test
  // The 0 tells libzip not to free the buffer, which it does not own. A pointer into the parameter
  // bytes would dangle by the time zip_close reads it.
  zip_file_add(z, name.c_str(), zip_source_buffer(z, copy->data(), copy->size(), 0), ZIP_FL_ENC_UTF_8);
}

TEST(ImportHostile, PugixmlLeavesDtdEntitiesUnresolved) {
  // The library itself, without our refusal in front: nothing is read from disk and
  // nothing expands.
  pugi::xml_document doc;
  // parse_doctype keeps the DOCTYPE as a node in the tree, so the declaration is seen by the
  // parser and the reference still stays plain text.
  ASSERT_TRUE(doc.load_string(kXxe.c_str(), pugi::parse_default | pugi::parse_doctype));
  std::string name = doc.child("gpx").child("wpt").child_value("name");
  EXPECT_EQ(name, "&xxe;");
  std::string bomb = laughs();
  pugi::xml_document doc2;
  // Here the default flags are used, under which the DOCTYPE is skipped.
  ASSERT_TRUE(doc2.load_string(bomb.c_str()));
  EXPECT_EQ(std::string(doc2.child("kml").child("Placemark").child_value("name")), "&lol9;");
}

TEST(ImportHostile, EachBadFileFailsWithItsMessage) {
  testing::TempDir dir;
  std::string many;
  many.reserve(200000 * 40);
  // Twice the allowed 100000 places, each of them valid, so only their number can be the reason
  // for refusal.
  for (int i = 0; i < 200000; ++i) many += "<wpt lat=\"50.1\" lon=\"7.2\"><name>p</name></wpt>\n";
  // A parser that recurses once per bracket could run out of stack here; an ordinary error message
  // is expected instead.
  std::string deep(100000, '[');

  struct Case {
    const char* file;
    std::function<std::string(const fs::path&)> make;  // bytes; or writes the file itself and returns ""
    // A part of the message only. Some of these stop in the middle of a bracket, so the details
    // after it may change without breaking the test.
    const char* expected;
  };
  // Wraps fixed bytes as a make function. The string is captured by value, so each row owns its
  // content.
  auto text = [](std::string s) { return [s](const fs::path&) { return s; }; };
  // The extension in the file name matters, as XML named .kmz is reported as no ZIP archive. Line
  // numbers count blank lines: in zahl.csv the bad row is the fourth line, after header, good row
  // and blank line. bild.kml passes its length because a plain literal would end at the first NUL.
  // In utf8.csv the byte FC is a Latin-1 ü, and C0 AF in utf8.kml is an overlong form of a slash;
  // neither is valid UTF-8.
  const Case cases[] = {
      {"json.gpx", text(R"({"type":"Point"})"), "kein gültiges XML (Zeile 1"},
      {"kml.gpx", text("<kml></kml>"), "keine GPX-Datei (Wurzelelement „kml“"},
      {"bild.kml", text(std::string("\x89PNG\r\n\x1a\n\0\0\0IHDR", 16)), "Binärdaten"},
      {"xml.kmz", text("<kml/>"), "kein ZIP-Archiv"},
      {"gpx.geojson", text("<gpx/>"), "keine gültige GeoJSON-Datei"},
      {"tief.geojson", text(deep), "keine gültige GeoJSON-Datei"},
      {"prog.exe", text("MZ"), "Dateityp „.exe“ wird nicht unterstützt"},
      {"xxe.gpx", text(kXxe), "Entitäten"},
      {"bombe.kml", text(laughs()), "Entitäten"},
      {"leer.gpx", text(""), "die Datei ist leer"},
      {"leer.csv", text(" \n\n"), "die Datei ist leer"},
      {"ohne.gpx", text(gpxWith("")), "enthält keine Orte"},
      {"viele.gpx", text(gpxWith(many)), "mehr als 100000 Orte"},
      {"breite.gpx", text(gpxWith("<wpt lat=\"91\" lon=\"7\"/>")), "wpt 1: Breitengrad 91 liegt außerhalb"},
      {"laenge.kml", text("<kml><Placemark><Point><coordinates>181,50</coordinates></Point></Placemark></kml>"),
       "Placemark 1: Längengrad 181 liegt außerhalb"},
      {"zahl.gpx", text(gpxWith("<wpt lat=\"50\" lon=\"7\"/>\n<wpt lat=\"abc\" lon=\"7\"/>")),
       "Zeile 3 (wpt): Koordinaten fehlen oder sind keine Zahlen (lat „abc“"},
      {"nan.gpx", text(gpxWith("<wpt lat=\"nan\" lon=\"7\"/>")), "keine Zahlen"},
      {"zahl.kml", text("<kml>\n<Placemark><Point><coordinates>x,50</coordinates></Point></Placemark></kml>"),
       "Zeile 2 (Placemark 1): Koordinaten „x,50“ sind keine Zahlen"},
      {"zahl.geojson", text(R"({"type":"Feature","geometry":{"type":"Point","coordinates":["a",1]}})"),
       "Feature 1: Geometrie unlesbar"},
      {"zahl.csv", text("lat,lon,name\n50,7,a\n\n50,x,b\n"), "Zeile 4: Koordinaten fehlen oder sind keine Zahlen"},
      {"steuer.gpx", text(gpxWith("<wpt lat=\"50\" lon=\"7\"><name>a&#1;b</name></wpt>")),
       "wpt 1: Name enthält Steuerzeichen"},
      {"steuer.csv", text("lat;lon;name\n50;7;a\x1b[31mb\n"), "Zeile 2: Name enthält Steuerzeichen"},
      {"c1.geojson", text("{\"type\":\"Feature\",\"properties\":{\"name\":\"a\\u0085b\"},"
                          "\"geometry\":{\"type\":\"Point\",\"coordinates\":[1,2]}}"),
       "Feature 1: Name enthält Steuerzeichen"},
      {"utf8.csv", text("lat;lon;name\n50;7;ok\n51;7;M\xFCnchen\n"), "Zeile 3: ungültige UTF-8-Zeichenfolge"},
      {"utf8.kml", text("<kml><Placemark><name>\xC0\xAF</name></Placemark></kml>"), "ungültige UTF-8"},
      {"ohnepos.csv", text("Name;Ort;Notiz\nA;B;C\n"), "keine Spalte für die Position"},
      {"quote.csv", text("lat,lon\n\"50,7\n"), "Zeile 2: Anführungszeichen nicht geschlossen"},
      {"punkte.kmz",
       [](const fs::path& p) {
         makeZip(p, [](zip_t* z) {
           // A proper doc.kml comes first, so the refusal shows that the names of other entries
           // are checked too.
           addEntry(z, "doc.kml", "<kml/>");
           addEntry(z, "../../evil.kml", "<kml/>");
         });
         return std::string();
       },
       "unzulässigen Pfad „../../evil.kml“"},
      {"absolut.kmz",
       [](const fs::path& p) {
         makeZip(p, [](zip_t* z) { addEntry(z, "/etc/doc.kml", "<kml/>"); });
         return std::string();
       },
       "unzulässigen Pfad"},
      {"ohnekml.kmz",
       [](const fs::path& p) {
         // A sound archive in which just the KML is missing.
         makeZip(p, [](zip_t* z) { addEntry(z, "bild.png", "PNG"); });
         return std::string();
       },
       "das Archiv enthält keine KML-Datei"},
      {"eintraege.kmz",
       [](const fs::path& p) {
         makeZip(p, [](zip_t* z) {
           // Runs to 10000 inclusive, which makes 10001 entries, one too many. None is a KML file,
           // so the expected message also shows that the count is checked before a KML is looked
           // for.
           for (int i = 0; i <= 10000; ++i) addEntry(z, fmt::format("e{}.txt", i), "");
         });
         return std::string();
       },
       "mehr als 10000 Einträge"},
      {"bombe.kmz",
       [](const fs::path& p) {
         // About 100 KB packed, 101 MiB unpacked.
         makeZip(p, [](zip_t* z) { addEntry(z, "doc.kml", std::string((101u << 20), ' ')); });
         return std::string();
       },
       "entpackt größer als 100 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path p = dir.path() / c.file;
    std::string bytes = c.make(p);
    // Rows that write their own archive are told apart by the file on disk. An empty string would
    // not do as the sign, since leer.gpx returns one and must still be written.
    if (!fs::exists(p)) testing::writeFile(p, bytes);
    auto got = readFile(p.string());
    // Stops the whole test at the first file that is accepted, because there is no error to look
    // at then.
    ASSERT_FALSE(got) << "read " << got->size() << " candidates";
    EXPECT_THAT(got.error().message, HasSubstr(fmt::format("„{}“ kann nicht importiert werden: ", c.file)));
    EXPECT_THAT(got.error().message, HasSubstr(c.expected));
    EXPECT_THAT(got.error().message, Not(HasSubstr("root:")));
  }
}

TEST(ImportHostile, FileLargerThanTheCapIsRefusedBeforeReading) {
  testing::TempDir dir;
  fs::path p = dir.path() / "riesig.gpx";
  testing::writeFile(p, "<gpx/>");
  // One byte over the cap. The content starts like a GPX file, so the size message shows that the
  // check comes before parsing.
  fs::resize_file(p, kMaxFileBytes + 1);  // sparse: no 100 MiB written
  auto got = readFile(p.string());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("größer als 100 MiB"));
}

}  // namespace
}  // namespace quorvel::import
