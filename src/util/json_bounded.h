// JSON from outside the process, parsed with a bound on nesting.
//
// nlohmann::json parses any depth without trouble, but copying, comparing and dumping a
// value recurse once per level: a body nested 100,000 levels deep ends the process on
// the first copy. So text is measured before it is parsed, and deeper text is refused.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::jsonutil {

// Deeper than anything the program writes or reads from a service (a spot is 2 levels,
// an Overpass answer 5), far below what the recursion can take.
inline constexpr std::size_t kMaxDepth = 256;

// True when no array or object in the text is nested deeper than maxDepth. Brackets
// inside strings do not count; the text need not be valid JSON.
bool depthWithin(std::string_view text, std::size_t maxDepth = kMaxDepth);

// Parses without exceptions. The result is discarded (is_discarded()) when the text is
// not JSON or is nested deeper than maxDepth.
nlohmann::json parseBounded(std::string_view text, std::size_t maxDepth = kMaxDepth);

}  // namespace quorvel::jsonutil
