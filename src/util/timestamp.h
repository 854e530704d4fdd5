// Points in time as the catalogue exchanges them: an instant (seconds and nanoseconds since
// 1970-01-01 UTC) plus the zone offset the text carried, so a time read with "+02:00"
// prints with "+02:00" again. The zero time is 0001-01-01T00:00:00Z ("unset").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // Unix seconds of the instant
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // zone offset in seconds east of UTC, for printing only

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for offset 0.
  std::string rfc3339() const;
  // "YYYY-MM-DD HH:MM:SS" of the wall clock in the time's own zone (no fraction, no zone).
  std::string sqlText() const;

  static Timestamp fromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset = 0);
  static Timestamp nowUTC();
  static Timestamp nowLocal();

  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
};

namespace timestamp {

// The reading of a DATE/DATETIME/TIMESTAMP column's text (Go's default print form, then
// after one trailing "Z" is dropped: date+time with offset, date+time without zone,
// date+hh:mm, date alone). Unreadable text gives nullopt.
std::optional<Timestamp> parseColumnText(std::string_view text);

// The forms of ParseTimestamp: RFC 3339 (with fraction), "date time", "dateTtime",
// "date time.fraction", "date time±hh:mm", "date". Unreadable text gives nullopt.
std::optional<Timestamp> parseStoreText(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace timestamp
}  // namespace quorvel
