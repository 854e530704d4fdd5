// CSV with a header line. The separator is whichever of ";", "," or tab the header uses
// most; fields may be quoted ("" for a quote, line breaks inside quotes). Columns are
// found by name, German or English, case and blanks ignored; a decimal comma is taken
// where the separator is not a comma or the field was quoted. Other columns become tags.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "services/import/import_reader.h"
#include "services/import/import_text.h"

namespace quorvel::import {
namespace {

// Spelled in lower case to match the normalised header. The order is a ranking, because findColumn
// tries the names one after the other.
constexpr std::string_view kLatNames[] = {"lat", "latitude", "breite", "breitengrad", "geogr. breite"};
constexpr std::string_view kLonNames[] = {"lon",   "lng",       "long",        "longitude",
                                          "länge", "laenge",    "längengrad",  "laengengrad"};
constexpr std::string_view kNameNames[] = {"name", "titel", "title", "bezeichnung", "ort", "codename"};
constexpr std::string_view kNoteNames[] = {"notes",     "notiz",   "notizen", "beschreibung", "description",
                                           "desc",      "comment", "kommentar", "bemerkung"};

std::string normalise(std::string_view s) {
  std::string out = foldSpace(s);
  // ASCII lower case; "Länge" keeps its lower-case umlaut, as the tables spell it.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <size_t N>
int findColumn(const std::vector<std::string>& header, const std::string_view (&names)[N]) {
  // The names form the outer loop, so an earlier name beats a column further left: for the header
  // "ort;name" the name column is 1, and "ort" ends up as a tag. Of two columns with the same name
  // the left one wins.
  for (auto want : names)
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == want) return static_cast<int>(i);
  return -1;
}

// One record from text at pos; false at the end. quoted[i] tells whether field i was quoted.
struct Record {
  // Both vectors are filled in pairs and have the same length. The reader reuses one Record, so
  // views into its fields end with the next scan.
  std::vector<std::string> fields;
  std::vector<bool> quoted;
  size_t line = 0;  // where it starts
};

// Cuts the text into records, keeping position and line number from call to call. The text is only
// viewed and must outlive the scanner. An unclosed quote is an error, not the end of the input.
class Scanner {
 public:
  Scanner(std::string_view text, char sep) : text_(text), sep_(sep) {}
  Result<bool> next(Record& r) {
    r.fields.clear();
    r.quoted.clear();
    // A line break at the very end of the file therefore yields no extra record.
    if (pos_ >= text_.size()) return false;
    r.line = line_;
    std::string field;
    bool quoted = false;
    for (;;) {
      if (pos_ >= text_.size()) break;
      char c = text_[pos_];
      // A quote opens a quoted field only at the field's start; in 5" it is an ordinary character.
      // Text after the closing quote is appended, so "a"b gives ab.
      if (c == '"' && field.empty() && !quoted) {
        quoted = true;
        size_t start = line_;
        ++pos_;
        for (;;) {
          if (pos_ >= text_.size()) return failf("Zeile {}: Anführungszeichen nicht geschlossen", start);
          char q = text_[pos_++];
          if (q == '"') {
            if (pos_ < text_.size() && text_[pos_] == '"') {
              field += '"';
              ++pos_;
              continue;
            }
            break;
          }
          if (q == '\n') ++line_;
          field += q;
        }
        continue;
      }
      if (c == sep_) {
        r.fields.push_back(std::move(field));
        r.quoted.push_back(quoted);
        field.clear();
        quoted = false;
        ++pos_;
        continue;
      }
      if (c == '\n' || c == '\r') {
        ++pos_;
        // CR LF is taken as one break; a lone CR ends a record too.
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        ++line_;
        break;
      }
      field += c;
      ++pos_;
    }
    // Reached by a line break and by the end of the text alike, so a last line without a break
    // keeps its final field. An empty line gives one empty field.
    r.fields.push_back(std::move(field));
    r.quoted.push_back(quoted);
    return true;
  }

 private:
  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// Also true for lines made up of separators alone, such as ";;;".
bool blankRecord(const Record& r) {
  return std::all_of(r.fields.begin(), r.fields.end(), [](const std::string& f) { return foldSpace(f).empty(); });
}

class CsvReader final : public Reader {
 public:
  std::string_view kind() const override { return "CSV"; }
  std::vector<std::string_view> extensions() const override { return {"csv", "txt"}; }

  Result<std::vector<Candidate>> read(std::string& bytes, const ReadOptions&) const override {
    std::string_view text = bytes;
    // Left in place, the byte order mark would stick to the first column name and keep it from
    // matching.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string_view firstLine = text.substr(0, text.find('\n'));
    std::array<std::pair<char, long>, 3> seps = {{{';', std::count(firstLine.begin(), firstLine.end(), ';')},
                                                  {',', std::count(firstLine.begin(), firstLine.end(), ',')},
                                                  {'\t', std::count(firstLine.begin(), firstLine.end(), '\t')}}};
    // max_element returns the first of equal counts, so ties go to ";" before "," before tab, and
    // a header without separators gets ";".
    char sep = std::max_element(seps.begin(), seps.end(), [](auto a, auto b) { return a.second < b.second; })->first;

    Scanner scan(text, sep);
    Record rec;
    // For an empty file this is false with no fields, and the missing position columns are
    // reported below.
    auto more = scan.next(rec);
    if (!more) return std::unexpected(more.error());
    std::vector<std::string> header;
    for (const auto& f : rec.fields) header.push_back(normalise(f));
    int latCol = findColumn(header, kLatNames);
    int lonCol = findColumn(header, kLonNames);
    if (latCol < 0 || lonCol < 0)
      return fail("keine Spalte für die Position in der Kopfzeile (erwartet z. B. „Breite“/„Länge“ oder "
                  "„Latitude“/„Longitude“)");
    // Name and notes are optional: a column of -1 makes field() return empty text.
    int nameCol = findColumn(header, kNameNames);
    int noteCol = findColumn(header, kNoteNames);
    // Tag names keep the header's own capitals, which normalise has removed from the other list.
    std::vector<std::string> rawHeader;
    for (const auto& f : rec.fields) rawHeader.push_back(foldSpace(f));

    std::vector<Candidate> out;
    for (;;) {
      auto got = scan.next(rec);
      if (!got) return std::unexpected(got.error());
      if (!*got) break;
      if (blankRecord(rec)) continue;
      // Tested before a row is added, so exactly kMaxCandidates places pass and the next row that
      // is not blank fails the file.
      if (out.size() >= kMaxCandidates) return failf("mehr als {} Orte in einer Datei", kMaxCandidates);
      auto field = [&](int col) -> std::string_view {
        return col >= 0 && static_cast<size_t>(col) < rec.fields.size() ? std::string_view(rec.fields[col]) : "";
      };
      // Needs a column that was found, since it indexes with col. With ";" the field 52,5 may be
      // read as 52.5; with "," as separator it can only arrive whole when quoted.
      auto number = [&](int col) {
        bool comma = sep != ',' || (static_cast<size_t>(col) < rec.quoted.size() && rec.quoted[col]);
        return parseNumber(field(col), comma);
      };
      auto lat = number(latCol), lon = number(lonCol);
      // One bad row rejects the whole file, so no partial list is returned. The quoted values are
      // cut to 40 bytes to keep the message short.
      if (!lat || !lon)
        return failf("Zeile {}: Koordinaten fehlen oder sind keine Zahlen (Breite „{}“, Länge „{}“)", rec.line,
                     field(latCol).substr(0, 40), field(lonCol).substr(0, 40));
      Candidate c;
      c.lat = *lat;
      c.lon = *lon;
      c.where = fmt::format("Zeile {}", rec.line);
      c.name = foldSpace(field(nameCol));
      c.notes = std::string(field(noteCol));
      // Fields beyond the header's width have no name and are dropped, as are empty values and
      // columns with a blank heading.
      for (size_t i = 0; i < rec.fields.size() && i < rawHeader.size(); ++i) {
        int col = static_cast<int>(i);
        if (col == latCol || col == lonCol || col == nameCol || col == noteCol) continue;
        std::string v = foldSpace(rec.fields[i]);
        if (!v.empty() && !rawHeader[i].empty()) c.tags.emplace_back(rawHeader[i], std::move(v));
      }
      out.push_back(std::move(c));
    }
    return out;
  }
};

}  // namespace

const Reader& csvReader() {
  // One shared instance without state of its own; the reference stays valid until the program
  // ends.
  static const CsvReader reader;
  return reader;
}

}  // namespace quorvel::import
