/*
 * Formats doubles with std::to_chars, which ignores the locale.
 */
#include "util/numfmt.h"

#include <charconv>

namespace quorvel::numfmt {

std::string shortest(double v) {
  // Fixed notation can need 309 integer digits or about 324 decimals; both fit.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

std::string fixed6(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) return "0.000000";
  return std::string(buf, res.ptr);
}

}  // namespace quorvel::numfmt
