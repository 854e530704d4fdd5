// JSON texts and numbers written straight into a buffer, byte for byte as nlohmann::json's
// dump() writes them (no forced ASCII), for writers of large lists that cannot afford one
// JSON value per field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::jsonutil {

// Appends v quoted and escaped. Text that is not UTF-8 appends nothing and gives false;
// the caller decides whether to refuse it or hand it to the JSON writer's replacement.
bool appendString(std::string& out, std::string_view v);

// Appends v in the writer's form: shortest round trip, "1.0" for whole numbers, null when
// not finite.
void appendNumber(std::string& out, double v);

// Appends v as the writer writes an integer.
void appendInteger(std::string& out, int64_t v);

}  // namespace quorvel::jsonutil
