// The table of readers and the checks every file and candidate meets, whatever its kind.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "services/import/import_reader.h"
#include "services/import/import_text.h"

namespace quorvel::import {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Offset of the first byte that breaks UTF-8 (overlong forms and surrogates included),
// or npos.
size_t invalidUtf8At(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Length by lead byte, 0 for stray continuation bytes and for C0 and C1. Bytes above F4 get 3
    // here and are refused by the c > 0xEF test on the next line, as with F5.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (len == 0 || (len == 3 && c > 0xEF) || i + len > s.size()) return i;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // Limits of the second byte: after E0 and F0 a low one would be an overlong form, after ED a
    // high one a surrogate, after F4 a high one a code point above U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return i;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::string_view::npos;
}

// A control character other than tab and line breaks (C0, DEL, C1).
bool hasControl(std::string_view s, bool allowBreaks) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) {
      if (allowBreaks && (c == '\t' || c == '\n' || c == '\r')) continue;
      return true;
    }
    if (c == 0x7F) return true;
    // C1 controls are the pairs C2 80 to C2 9F in UTF-8; C2 A0, the no-break space, passes. This
    // reads the text as valid UTF-8, so checkCandidate tests that first.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Also removes tabs and line breaks, without putting a blank in their place: "a\nb" becomes "ab".
// That keeps each tag on one line in the notes of the spot.
std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// XML declared as ISO-8859-1 or windows-1252 (older GPS programs write it) becomes UTF-8;
// the declaration is left alone since the parser is told the encoding.
void latin1XmlToUtf8(std::string& bytes) {
  std::string_view head = std::string_view(bytes).substr(0, std::min<size_t>(bytes.size(), 200));
  if (!head.starts_with("<?xml")) return;
  // If "?>" is not within the first 200 bytes, find gives npos and the whole head is searched.
  std::string decl = lower(std::string(head.substr(0, head.find("?>"))));
  if (decl.find("iso-8859-1") == std::string::npos && decl.find("windows-1252") == std::string::npos &&
      decl.find("latin1") == std::string::npos)
    return;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each byte from 0x80 up is taken as the code point of the same number and becomes two
      // bytes: E9 turns into C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bytes.swap(out);
}

// Bad coordinates, names and notes fail the whole file, while control characters in tags are only
// removed. c is changed in place.
Status checkCandidate(Candidate& c) {
  // isfinite is needed because NaN compares false with both limits and would pass them.
  if (!std::isfinite(c.lat) || c.lat < -90 || c.lat > 90)
    return failf("{}: Breitengrad {} liegt außerhalb von -90 bis 90", c.where, c.lat);
  if (!std::isfinite(c.lon) || c.lon < -180 || c.lon > 180)
    return failf("{}: Längengrad {} liegt außerhalb von -180 bis 180", c.where, c.lon);
  const std::pair<std::string_view, const std::string*> texts[] = {{"Name", &c.name}, {"Beschreibung", &c.notes}};
  for (auto [label, text] : texts) {
    if (invalidUtf8At(*text) != std::string_view::npos)
      return failf("{}: {} ist kein gültiges UTF-8", c.where, label);
    if (hasControl(*text, label != "Name")) return failf("{}: {} enthält Steuerzeichen", c.where, label);
  }
  for (auto& [k, v] : c.tags) {
    if (invalidUtf8At(k) != std::string_view::npos || invalidUtf8At(v) != std::string_view::npos)
      return failf("{}: Angabe „{}“ ist kein gültiges UTF-8", c.where, withoutControls(k).substr(0, 40));
    k = withoutControls(k);
    v = withoutControls(v);
  }
  return {};
}

// The order of the steps matters: type and size are settled before memory is taken, and the
// encoding before a reader parses.
Result<std::vector<Candidate>> readChecked(const fs::path& path, const ReadOptions& options) {
  std::string ext = lower(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  const Reader* reader = nullptr;
  // The loop does not stop at a match, so if two readers named the same extension the later one in
  // the table would win.
  for (const Reader* r : readers()) {
    auto exts = r->extensions();
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) reader = r;
  }
  if (!reader)
    return failf("Dateityp „{}“ wird nicht unterstützt (GPX, KML, KMZ, GeoJSON oder CSV)",
                 ext.empty() ? std::string("ohne Endung") : "." + ext);

  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || !fs::is_regular_file(path, ec)) return fail("die Datei kann nicht gelesen werden");
  if (size > kMaxFileBytes) return failf("die Datei ist größer als {} MiB", kMaxFileBytes >> 20);
  std::string bytes(size, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    // Also fails when the file has become shorter since its size was taken.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return fail("die Datei kann nicht gelesen werden");
  }
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) return fail("die Datei ist leer");

  // A KMZ is a ZIP archive, so the text checks do not apply to it.
  if (reader != &kmzReader()) {
    // A NUL byte is valid UTF-8, so the check further down would let it through.
    if (bytes.find('\0') != std::string::npos)
      return failf("keine {}-Datei (die Datei enthält Binärdaten)", reader->kind());
    // Must run before the UTF-8 check, which would refuse the single bytes of an older file's
    // umlauts.
    if (reader == &gpxReader() || reader == &kmlReader()) latin1XmlToUtf8(bytes);
    if (size_t at = invalidUtf8At(bytes); at != std::string::npos)
      return failf("Zeile {}: ungültige UTF-8-Zeichenfolge", lineAt(bytes, at));
  }
  // The reader may change or empty bytes, so nothing after this call may use them.
  auto found = reader->read(bytes, options);
  if (!found) return found;
  if (found->empty()) return fail("die Datei enthält keine Orte");
  const std::string fileName = path.filename().string();
  for (auto& c : *found) {
    if (auto st = checkCandidate(c); !st) return std::unexpected(st.error());
    c.sourceFile = fileName;
  }
  return found;
}

}  // namespace

// Built on the first call. The pointers refer to the readers' static objects, so nobody deletes
// them.
const std::vector<const Reader*>& readers() {
  static const std::vector<const Reader*> table = {&gpxReader(), &kmlReader(), &kmzReader(), &geojsonReader(),
                                                   &csvReader()};
  return table;
}

Result<std::vector<Candidate>> readFile(const std::string& path, const ReadOptions& options) {
  auto found = readChecked(fs::path(path), options);
  if (!found)
    return failf("„{}“ kann nicht importiert werden: {}", fs::path(path).filename().string(), found.error().message);
  return found;
}

}  // namespace quorvel::import
