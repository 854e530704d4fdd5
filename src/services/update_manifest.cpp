/*
 * Turns the bytes of a version file into an UpdateManifest and decides whether an offered version
 * is newer than the running one. leseManifest sends an object with a non-null "data" to ausAPI,
 * which reads a list or a single entry, lets waehleEintrag pick one and converts its text fields;
 * other JSON is read as a flat object by readForm1. Both paths refuse a blank version or download
 * address. Malformed structure ends in an error, whereas an unreadable size becomes 0 and an
 * unreadable version makes isNewer answer false.
 */
#include "services/update_manifest.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/json_bounded.h"

namespace quorvel::update {
namespace {

using nlohmann::json;

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Removes each pair of asterisks and keeps single ones: "**Neu**: a*b" becomes "Neu: a*b".
std::string withoutBold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The parser's own message for text parseBounded refused.
std::string parseMessage(std::string_view text) {
  // Checking the depth first means that only text within the limit is parsed again, which is done
  // purely to obtain the exception's message. The last return covers text that this second parse
  // accepts.
  if (!jsonutil::depthWithin(text)) return "JSON ist zu tief verschachtelt";
  try {
    (void)json::parse(text);
  } catch (const json::exception& e) {
    return e.what();
  }
  return "kein JSON";
}

// Strict field reading: a present key of the wrong type is a format error; null counts
// as absent.
Status readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return failf("Feld \"{}\" ist kein Text", key);
  out = it->get<std::string>();
  return {};
}

Status readFlag(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return failf("Feld \"{}\" ist kein Wahrheitswert", key);
  out = it->get<bool>();
  return {};
}

Result<UpdateManifest> readForm1(const json& j) {
  if (!j.is_object()) return fail("Versionsdatei ist kein JSON-Objekt");
  UpdateManifest m;
  for (auto [key, field] : {std::pair{"version", &m.version}, {"release_date", &m.releaseDate},
                            {"download_url", &m.downloadUrl}, {"sha256", &m.sha256},
                            {"signature", &m.signature}}) {
    if (auto s = readText(j, key, *field); !s) return std::unexpected(s.error());
  }
  if (auto it = j.find("size_bytes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("Feld \"size_bytes\" ist keine ganze Zahl");
    // The library stores non-negative integers as unsigned, so a value such as 9223372036854775808
    // must be caught before the conversion to a signed type would turn it negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)
      return fail("Feld \"size_bytes\" ist zu groß");
    m.sizeBytes = it->get<std::int64_t>();
  }
  if (auto it = j.find("changelog"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("Feld \"changelog\" ist keine Liste");
    for (const auto& line : *it) {
      if (!line.is_string()) return fail("Feld \"changelog\" enthält etwas anderes als Text");
      m.changelog.push_back(line.get<std::string>());
    }
  }
  return m;
}

Result<ApiDownload> readEntry(const json& j) {
  if (!j.is_object()) return fail("Eintrag ist kein JSON-Objekt");
  ApiDownload d;
  for (auto [key, field] :
       {std::pair{"version", &d.version}, {"download_url", &d.downloadUrl}, {"file_url", &d.fileUrl},
        {"security_hash", &d.securityHash}, {"changelog_markdown", &d.changelogMarkdown},
        {"release_date", &d.releaseDate}, {"file_size", &d.fileSize}, {"channel", &d.channel},
        {"platform", &d.platform}, {"signature", &d.signature}}) {
    if (auto s = readText(j, key, *field); !s) return std::unexpected(s.error());
  }
  if (auto s = readFlag(j, "is_latest", d.isLatest); !s) return std::unexpected(s.error());
  if (auto s = readFlag(j, "is_internal", d.isInternal); !s) return std::unexpected(s.error());
  return d;
}

// A single malformed entry fails the whole list, even if another entry would have been chosen.
Result<std::vector<ApiDownload>> readEntries(const json& j) {
  if (!j.is_array()) return fail("\"data\" ist keine Liste");
  std::vector<ApiDownload> out;
  for (const auto& e : j) {
    auto d = readEntry(e);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

// A refused parse shows up as a discarded value, not as an exception. A "data" that is null is
// treated as absent, so the object is then read in the flat form. There the trimmed texts serve
// only for the blank test; the stored fields keep their surrounding whitespace.
Result<UpdateManifest> leseManifest(std::string_view bytes) {
  json j = jsonutil::parseBounded(bytes);
  if (j.is_discarded()) return wrap("Versionsdatei ist fehlerhaft", Error(parseMessage(bytes)));
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) return ausAPI(*it);
  }
  auto m = readForm1(j);
  if (!m) return wrap("Versionsdatei ist fehlerhaft", m.error());
  if (trim(m->version).empty() || trim(m->downloadUrl).empty()) return fail("Versionsdatei ist unvollständig");
  return m;
}

Result<UpdateManifest> ausAPI(const nlohmann::json& data) {
  auto list = readEntries(data);
  // Data that is no valid list gets a second chance as a single entry. If that fails too, the
  // error from the list attempt is reported, so a list with a bad entry names that entry's
  // problem.
  if (!list) {
    auto one = readEntry(data);
    if (!one) return wrap("Versionsdatei ist fehlerhaft", list.error());
    list = std::vector<ApiDownload>{std::move(*one)};
  }
  auto entry = waehleEintrag(*list);
  if (!entry) return fail("Keine passende Fassung für Linux gefunden");
  // The fallback applies only when downloadUrl has no characters at all. The reference points into
  // entry, which lives until the function returns.
  const std::string& address = entry->downloadUrl.empty() ? entry->fileUrl : entry->downloadUrl;
  if (trim(entry->version).empty() || trim(address).empty()) return fail("Versionsdatei ist unvollständig");
  UpdateManifest m;
  m.version = std::string(trim(entry->version));
  m.releaseDate = kuerzeDatum(entry->releaseDate);
  m.downloadUrl = address;
  m.sha256 = std::string(trim(entry->securityHash));
  m.sizeBytes = groesseInBytes(entry->fileSize);
  m.changelog = changelogZeilen(entry->changelogMarkdown);
  m.signature = std::string(trim(entry->signature));
  return m;
}

// Runs twice over the list: first for a suitable entry flagged as latest, then for the first
// suitable one in list order. An empty platform or channel counts as suitable. Given a stable
// entry, a beta flagged latest and a stable one flagged latest, the third wins; without it, the
// first does. An empty list gives nullopt.
std::optional<ApiDownload> waehleEintrag(const std::vector<ApiDownload>& list) {
  auto qualifies = [](const ApiDownload& d) {
    return !d.isInternal && (d.platform.empty() || iequals(d.platform, kPlatform)) &&
           (d.channel.empty() || iequals(d.channel, "stable"));
  };
  for (const auto& d : list) {
    if (qualifies(d) && d.isLatest) return d;
  }
  for (const auto& d : list) {
    if (qualifies(d)) return d;
  }
  return std::nullopt;
}

// Collects bullets and paragraphs side by side, but returns paragraphs only if there was no bullet
// at all. Headings end a paragraph and their text is dropped. At most 15 bullets or 10 paragraphs
// are kept, from the top.
std::vector<std::string> changelogZeilen(std::string_view markdown) {
  if (trim(markdown).empty()) return {};
  std::vector<std::string> bullets, paragraphs;
  std::string buffer;
  auto flush = [&] {
    std::string_view t = trim(buffer);
    // The view t points into buffer, so the text has to be copied into paragraphs before buffer is
    // cleared.
    if (!t.empty()) paragraphs.emplace_back(t);
    buffer.clear();
  };
  size_t pos = 0;
  // The last line sets pos to size + 1, which ends the loop. With "<=", text ending in a newline
  // yields one more empty line, which merely flushes.
  while (pos <= markdown.size()) {
    size_t nl = markdown.find('\n', pos);
    if (nl == std::string_view::npos) nl = markdown.size();
    std::string_view line = trim(markdown.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) {
      flush();
    } else if (line.starts_with('#')) {
      flush();
    } else if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("\u2022 ")) {
      flush();
      // The bullet sign takes several bytes in UTF-8, so its length is measured and not assumed to
      // be 2.
      line.remove_prefix(line.starts_with("\u2022 ") ? std::string_view("\u2022 ").size() : 2);
      std::string text = withoutBold(trim(line));
      if (!text.empty()) bullets.push_back(std::move(text));
    } else {
      // Wrapped lines are joined until one ends a sentence: "Neue Karte" and "und Suche." become
      // one paragraph, "Neue Karte und Suche.".
      if (!buffer.empty()) buffer.push_back(' ');
      buffer += withoutBold(line);
      char last = line.back();
      if (last == '.' || last == ':' || last == '!' || last == '?') flush();
    }
  }
  flush();
  if (!bullets.empty()) {
    if (bullets.size() > 15) bullets.resize(15);
    return bullets;
  }
  if (paragraphs.size() > 10) paragraphs.resize(10);
  return paragraphs;
}

// Reads a plain byte count or a number with a unit, where units are multiples of 1024: "12,5 MB"
// gives 12.5 × 1048576 = 13107200. Number and unit need whitespace between them; "12MB" gives 0,
// as do unknown units and negative values.
std::int64_t groesseInBytes(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return 0;
  {
    // Whole numbers are tried as integers first, because a double cannot hold each value above
    // 2^53 exactly.
    std::int64_t whole = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), whole);
    if (ec == std::errc() && end == t.data() + t.size()) return whole < 0 ? 0 : whole;
  }
  std::string s(t);
  for (char& c : s) {
    // A comma is a decimal point here, never a thousands separator; "1.234,5" turns into "1.234.5"
    // and fails the full-length check below.
    if (c == ',') c = '.';
  }
  std::string_view rest(s);
  size_t cut = rest.find_first_of(kSpace);
  std::string_view number = rest.substr(0, cut);
  std::string unit;
  if (cut != std::string_view::npos) {
    std::string_view after = trim(rest.substr(cut));
    unit = std::string(after.substr(0, after.find_first_of(kSpace)));
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars also accepts "inf" and "nan", hence the finite test.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value) || !(value > 0))
    return 0;
  double factor = 0;
  if (unit.empty() || unit == "B") factor = 1;
  else if (unit == "KB" || unit == "KIB") factor = 1024.0;
  else if (unit == "MB" || unit == "MIB") factor = 1048576.0;
  else if (unit == "GB" || unit == "GIB") factor = 1073741824.0;
  else return 0;
  double bytes = std::trunc(value * factor);
  // Stays below the largest 64-bit value, about 9.22e18, because converting a larger double to an
  // integer is undefined.
  if (bytes >= 9.2e18) return 0;
  return static_cast<std::int64_t>(bytes);
}

std::string kuerzeDatum(std::string_view text) {
  std::string_view t = trim(text);
  // Cuts a timestamp to its day, "2024-05-01T10:00:00Z" to "2024-05-01". Only length and dashes
  // are tested, and other text is returned trimmed.
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-') return std::string(t.substr(0, 10));
  return std::string(t);
}

std::optional<std::array<std::int64_t, 3>> zerlege(std::string_view version) {
  std::string_view v = trim(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = trim(v);
  if (v.empty()) return std::nullopt;
  std::array<std::int64_t, 3> out{0, 0, 0};
  size_t pos = 0;
  // The "<=" lets a trailing dot, as in "1.2.", reach the loop once more as an empty part, which
  // is refused.
  for (int i = 0; i < 3 && pos <= v.size(); ++i) {
    size_t dot = v.find('.', pos);
    if (dot == std::string_view::npos) dot = v.size();
    std::string_view part = trim(v.substr(pos, dot - pos));
    std::int64_t n = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n < 0) return std::nullopt;
    out[static_cast<size_t>(i)] = n;
    if (dot == v.size()) break;
    pos = dot + 1;
  }
  return out;
}

bool isNewer(std::string_view offered, std::string_view running) {
  if (running == "dev" || running.empty()) return false;
  auto a = zerlege(offered);
  auto b = zerlege(running);
  if (!a || !b) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  }
  return false;
}

// Adds the time as a query parameter, so a cache keyed by the full address sees a new one each
// second. "v.json" becomes "v.json?_=1700000000"; an address that already has a "?" gets "&_="
// instead.
std::string ohneZwischenspeicher(std::string_view address, std::int64_t unixSeconds) {
  std::string out(address);
  out += address.find('?') == std::string_view::npos ? "?" : "&";
  out += "_=" + std::to_string(unixSeconds);
  return out;
}

}  // namespace quorvel::update
