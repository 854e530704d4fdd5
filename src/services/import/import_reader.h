// Reading places out of files other programs wrote: one small interface, one reader per
// file kind (gpx_reader.cpp, kml_reader.cpp, geojson_reader.cpp, csv_reader.cpp) and the
// table of them in import_file.cpp. Every reader hands back the same candidate record;
// the checks all readers share (ranges, text, counts) run once in import_file.cpp.
//
// Files are hostile: a reader never resolves entities, never follows a path out of an
// archive, and fails as a whole with a German message naming the line or element, so a
// broken file imports nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quorvel::import {

// One place found in a file.
struct Candidate {
  std::string name;   // may be empty; the import then names it after the file
  double lat = 0;     // degrees, -90..90 once checked
  double lon = 0;     // degrees, -180..180 once checked
  std::string notes;  // plain text; HTML descriptions are reduced to text
  std::string sourceFile;  // the file's name without its folder
  std::string where;       // "Zeile 12", "Placemark 3", "Feature 7": for messages
  // What else the file said about the place, in file order ("sym", "folder", CSV columns).
  std::vector<std::pair<std::string, std::string>> tags;
};

struct ReadOptions {
  bool routesAndTracks = false;  // GPX: route and track points as places too
};

class Reader {
 public:
  virtual ~Reader() = default;
  // "GPX", "KML", ...: the name the messages use.
  virtual std::string_view kind() const = 0;
  // Lower-case extensions without the dot.
  virtual std::vector<std::string_view> extensions() const = 0;
  // Reads the whole file. bytes may be changed (parsers work in place). A failure's
  // message is the detail only; the caller puts the file name in front.
  virtual Result<std::vector<Candidate>> read(std::string& bytes, const ReadOptions& options) const = 0;
};

// The readers, one per file kind (import_file.cpp).
const std::vector<const Reader*>& readers();

const Reader& gpxReader();
const Reader& kmlReader();
const Reader& kmzReader();
const Reader& geojsonReader();
const Reader& csvReader();

// Limits every file meets before and while it is read.
inline constexpr size_t kMaxFileBytes = 100u << 20;  // also the cap for a KMZ's unpacked KML
inline constexpr size_t kMaxCandidates = 100000;

// Reads path with the reader its extension names and checks every candidate. The error
// reads "„name.gpx“ kann nicht importiert werden: <detail>".
Result<std::vector<Candidate>> readFile(const std::string& path, const ReadOptions& options = {});

}  // namespace quorvel::import
