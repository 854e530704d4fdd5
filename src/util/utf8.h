// UTF-8 decoding and encoding of single code points, shared by the code that cleans text
// from outside (clipboard, upload names, HTML entities of update pages).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

// Decodes one sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// Appends cp (a valid code point) encoded as UTF-8.
void append(std::string& out, char32_t cp);

}  // namespace quorvel::utf8
