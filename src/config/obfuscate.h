// The default update address is stored xor-ed with a key of ours and Base64-encoded, so a
// plain look at the program file does not show it. This hides; it does not protect.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// Inverse of obfuscate. Blank or invalid Base64 input gives an empty text.
std::string deobfuscate(std::string_view text);
std::string obfuscate(std::string_view plain);

}  // namespace quorvel::config
