/*
 * Measures bracket nesting in one flat pass, without recursion, and lets nlohmann::json build a
 * value only when the text stays within the limit.
 */
#include "util/json_bounded.h"

namespace quorvel::jsonutil {

bool depthWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Depth equal to the limit passes: with maxDepth 2, "[[" is accepted and "[[[" refused.
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned counter.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parseBounded(std::string_view text, std::size_t maxDepth) {
  if (!depthWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace quorvel::jsonutil
