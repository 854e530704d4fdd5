#include "config/obfuscate.h"

#include "util/base64.h"

namespace quorvel::config {
namespace {

constexpr std::string_view kObfuscationKey = "`ate|3wn!pgAemv+X";

std::string xorWithKey(std::string bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= kObfuscationKey[i % kObfuscationKey.size()];
  return bytes;
}

}  // namespace

std::string deobfuscate(std::string_view text) {
  // Blank text returns before the decoder sees it.
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto decoded = base64::decode(text);
  if (!decoded) return {};
  return xorWithKey(std::move(*decoded));
}

std::string obfuscate(std::string_view plain) { return base64::encode(xorWithKey(std::string(plain))); }

}  // namespace quorvel::config
