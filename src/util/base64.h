// Base64 in the standard alphabet, padded form (RFC 4648 section 4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel::base64 {

std::string encode(std::string_view bytes);
inline std::string encode(const std::vector<uint8_t>& bytes) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Strict decode: padding required, no foreign characters (line breaks are skipped).
// The error names the offending input position: "illegal base64 data at input byte N".
Result<std::string> decode(std::string_view text);

}  // namespace quorvel::base64
