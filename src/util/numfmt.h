// Number texts we format ourselves (XML writers and loggers do not do it right).
#pragma once

#include <string>

namespace quorvel::numfmt {

// Shortest decimal text without exponent that reads back as exactly the same double
// (51.43 -> "51.43", 7 -> "7", 1e-7 -> "0.0000001").
std::string shortest(double v);
// printf "%f": six decimals, point as separator, independent of the C locale.
std::string fixed6(double v);

}  // namespace quorvel::numfmt
