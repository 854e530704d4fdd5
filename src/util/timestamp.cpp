/*
 * Converts between date-time texts and an instant with its zone offset. On the way in, parseParts
 * splits a text into Parts and records which pieces it found; parseColumnText and parseStoreText
 * then accept or refuse that combination, and toTimestamp turns the wall time into UTC seconds. On
 * the way out, wall adds the offset back and splits the result for rfc3339 and sqlText. Both
 * directions rest on the day-count pair daysFromCivil and civilFromDays.
 */
#include "util/timestamp.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace quorvel {
namespace timestamp {

// Counts in years that begin on 1 March, so the leap day falls at the year's end, and in eras of
// 400 years, which have 146097 days. 719468 is the distance from 0000-03-01 to 1970-01-01: that
// date gives era 4 and day 135080 of the era, 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: -1 belongs to era -1, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: 0, 31, 61 and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y += m <= 2;
}

namespace {

// Colon is an offset such as "+02:00" directly after the time; GoDefault is a blank, "+0200" and
// an abbreviation.
enum class Zone { None, Z, Colon, GoDefault };

// The pieces of a date-time text; the form rules decide which combinations count.
struct Parts {
  int year = 0, month = 0, day = 0;
  bool hasTime = false;
  char sep = 0;  // ' ' or 'T'
  int hour = 0, minute = 0, second = 0;
  bool hasSeconds = false;
  bool hasFraction = false;
  int32_t nanos = 0;
  Zone zone = Zone::None;
  char zoneLead = 0;  // for Colon: the character before the sign ('\0' directly, ' ' with blank)
  int32_t offset = 0;
};

// Exactly n digits at pos; out stays untouched on failure, and a text that is too short fails
// instead of being read past its end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// m must be 1..12, since it indexes the table; parseParts tests the month first.
int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Reads "±hh:mm" at pos; returns the position after it or npos.
size_t colonOffset(std::string_view s, size_t pos, int32_t& offset) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::string_view::npos;
  int hh, mm;
  if (!digits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, mm))
    return std::string_view::npos;
  if (hh > 23 || mm > 59) return std::string_view::npos;
  // The sign covers hours and minutes together: "-05:30" gives -19800.
  offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
  return pos + 6;
}

// Reads from left to right and succeeds only when the whole text is used up. It checks ranges, but
// leaves it to the callers whether seconds, separator and zone form go together.
std::optional<Parts> parseParts(std::string_view s) {
  Parts p;
  // The length test stands before the fixed positions are indexed; the order of these conditions
  // matters.
  if (!digits(s, 0, 4, p.year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, p.month) || s[7] != '-' ||
      !digits(s, 8, 2, p.day))
    return std::nullopt;
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month)) return std::nullopt;
  size_t pos = 10;
  if (pos == s.size()) return p;
  if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
  p.sep = s[pos++];
  p.hasTime = true;
  if (!digits(s, pos, 2, p.hour) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, p.minute))
    return std::nullopt;
  pos += 5;
  if (p.hour > 23 || p.minute > 59) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, p.second) || p.second > 59) return std::nullopt;
    p.hasSeconds = true;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      size_t start = ++pos;
      int64_t frac = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) frac = frac * 10 + (s[pos++] - '0');
      size_t n = pos - start;
      // Refuses a point without digits and a tenth digit, rather than rounding.
      if (n == 0 || (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) return std::nullopt;
      // Scales to nanoseconds: ".25" is read as 25 and becomes 250000000.
      for (size_t i = n; i < 9; ++i) frac *= 10;
      p.nanos = static_cast<int32_t>(frac);
      p.hasFraction = true;
    }
  }
  if (pos == s.size()) return p;
  if (s[pos] == 'Z' && pos + 1 == s.size()) {
    p.zone = Zone::Z;
    return p;
  }
  if (s[pos] == '+' || s[pos] == '-') {
    size_t end = colonOffset(s, pos, p.offset);
    // Also catches a failed read, as npos never equals the size.
    if (end != s.size()) return std::nullopt;
    p.zone = Zone::Colon;
    return p;
  }
  if (s[pos] == ' ' && pos + 1 < s.size() && (s[pos + 1] == '+' || s[pos + 1] == '-')) {
    // Go's default print form: " -0700 MST" with an optional " m=±..." suffix.
    int hh, mm;
    if (!digits(s, pos + 2, 2, hh) || !digits(s, pos + 4, 2, mm) || hh > 23 || mm > 59) return std::nullopt;
    p.offset = (hh * 3600 + mm * 60) * (s[pos + 1] == '-' ? -1 : 1);
    pos += 6;
    if (pos >= s.size() || s[pos] != ' ') return std::nullopt;
    size_t abbrevStart = ++pos;
    while (pos < s.size() && s[pos] != ' ') ++pos;
    // The abbreviation must be there but is not interpreted; the numeric offset alone decides the
    // instant.
    if (pos == abbrevStart) return std::nullopt;
    if (pos < s.size()) {
      std::string_view rest = s.substr(pos);
      if (rest.size() < 4 || rest.substr(0, 3) != " m=") return std::nullopt;
    }
    p.zone = Zone::GoDefault;
    return p;
  }
  return std::nullopt;
}

Timestamp toTimestamp(const Parts& p) {
  int64_t days = daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // Subtracting the offset gives UTC: 1970-01-01 00:00 at +01:00 becomes -3600. The offset is also
  // stored, for printing.
  int64_t secs = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
  return Timestamp{secs, p.nanos, p.offset};
}

}  // namespace

std::optional<Timestamp> parseColumnText(std::string_view text) {
  // Tried on the full text, before a final "Z" is dropped, because that letter could belong to the
  // zone abbreviation.
  if (auto p = parseParts(text); p && p->zone == Zone::GoDefault && p->hasSeconds && p->sep == ' ') {
    return toTimestamp(*p);
  }
  std::string_view s = text;
  // Without its "Z" the text has no zone and is read with offset 0, so the instant is the same.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  auto p = parseParts(s);
  if (!p) return std::nullopt;
  if (p->zone == Zone::Colon && p->hasSeconds) return toTimestamp(*p);
  if (p->zone == Zone::None) {
    if (!p->hasTime || p->hasSeconds || !p->hasFraction) return toTimestamp(*p);
  }
  return std::nullopt;
}

std::optional<Timestamp> parseStoreText(std::string_view text) {
  auto p = parseParts(text);
  if (!p || p->zone == Zone::GoDefault) return std::nullopt;
  // A date alone means midnight UTC.
  if (!p->hasTime) return toTimestamp(*p);
  // From here a time without seconds is refused, so "2024-05-01T10:30" gives nullopt, though
  // parseColumnText takes it.
  if (!p->hasSeconds) return std::nullopt;
  if (p->sep == 'T') return toTimestamp(*p);  // RFC 3339 with zone, or no zone
  if (p->zone == Zone::Z) return std::nullopt;
  return toTimestamp(*p);  // blank: no zone, or ±hh:mm directly after the seconds
}

}  // namespace timestamp

Timestamp Timestamp::fromUnix(int64_t seconds, int32_t nanos, int32_t offset) {
  return Timestamp{seconds, nanos, offset};
}

Timestamp Timestamp::nowUTC() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t s = ns / 1'000'000'000;
  int32_t n = static_cast<int32_t>(ns % 1'000'000'000);
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. Borrowing
  // a second keeps nanos in range: -1 ns becomes second -1 with 999999999.
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return Timestamp{s, n, 0};
}

// The instant is that of nowUTC; only the offset differs, taken from the system's zone rules for
// that moment.
Timestamp Timestamp::nowLocal() {
  Timestamp t = nowUTC();
  time_t tt = static_cast<time_t>(t.seconds);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  t.offset = static_cast<int32_t>(tmv.tm_gmtoff);
  return t;
}

namespace {
void wall(const Timestamp& t, int64_t& y, unsigned& mo, unsigned& d, int& h, int& mi, int& s) {
  int64_t local = t.seconds + t.offset;
  // Rounds down so that the second of the day is never negative: -1 falls on day -1 at second
  // 86399, which is 1969-12-31 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secOfDay = local - days * 86400;
  timestamp::civilFromDays(days, y, mo, d);
  h = static_cast<int>(secOfDay / 3600);
  mi = static_cast<int>((secOfDay % 3600) / 60);
  s = static_cast<int>(secOfDay % 60);
}
}  // namespace

std::string Timestamp::rfc3339() const {
  // By hand rather than through printf: a catalogue list writes two per spot.
  int64_t y;
  unsigned mo, d;
  int h, mi, s;
  wall(*this, y, mo, d, h, mi, s);
  char buf[48];
  char* p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (y >= 0 && y <= 9999) {
    two(static_cast<unsigned>(y / 100));
    two(static_cast<unsigned>(y % 100));
  } else {
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(y));
  }
  *p++ = '-';
  two(mo);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(static_cast<unsigned>(h));
  *p++ = ':';
  two(static_cast<unsigned>(mi));
  *p++ = ':';
  two(static_cast<unsigned>(s));
  if (nanos != 0) {
    *p++ = '.';
    int digits = 9, n = nanos;
    // Ends because nanos is not zero here; 5000000 shrinks to 5 with three digits left.
    while (n % 10 == 0) {
      n /= 10;
      --digits;
    }
    // Filled from the right, so leading zeros survive: those three digits come out as "005".
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    p += digits;
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written on its own, so the divisions work on the absolute value: -19800 prints
    // as "-05:30".
    int off = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    two(static_cast<unsigned>(off / 3600));
    *p++ = ':';
    two(static_cast<unsigned>((off % 3600) / 60));
  }
  return std::string(buf, p);
}

// The text depends on the offset, so equal instants can differ here: second 0 with offset 3600
// gives "1970-01-01 01:00:00".
std::string Timestamp::sqlText() const {
  int64_t y;
  unsigned mo, d;
  int h, mi, s;
  wall(*this, y, mo, d, h, mi, s);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
}

}  // namespace quorvel
