// Typed reading of the bridge's positional JSON arguments and writing of results.
//
// Arguments: integers must be JSON integers (or numbers with an integral value), numbers
// any JSON number, texts strings, flags booleans; records and parameter maps objects, lists
// arrays. null stands for an empty record, list or map (as the page's JSON encoder sends an
// absent one), never for a scalar. Every refusal names the method and the argument index.
//
// Results: an empty list and an absent record become null, errors {"error": text}.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::app {

// What the bridge answers: HTTP status plus the JSON body. A large result may arrive
// already written as text (the same bytes the JSON writer would give); then `text` holds
// the whole body and `body` is left empty.
struct CallOutcome {
  int status = 200;
  nlohmann::json body;
  std::string text;

  // The body as sent.
  std::string serialize() const {
    if (!text.empty()) return text;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

inline CallOutcome badRequest(std::string message) { return {400, {{"error", std::move(message)}}}; }

namespace codec {

inline const char* jsonTypeName(const nlohmann::json& j) {
  if (j.is_number_integer()) return "integer";
  if (j.is_number_float()) return "number";
  return j.type_name();
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The type as the error messages and the method listing name it.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_integral_v<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, nlohmann::json>) return "object";
  else if constexpr (is_vector<T>::value) return "array of " + typeName<typename T::value_type>();
  else return "object";
}

// Reads j into out; on failure returns what was wrong (without the method prefix).
template <class T>
std::optional<std::string> decode(const nlohmann::json& j, T& out) {
  auto mismatch = [&]() -> std::optional<std::string> {
    return fmt::format("expected {}, got {}", typeName<T>(), jsonTypeName(j));
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return mismatch();
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return "integer out of range";
      int64_t v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return "integer out of range";
      out = static_cast<T>(v);
    } else if (j.is_number_float()) {
      double d = j.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d > static_cast<double>(std::numeric_limits<T>::max()))
        return mismatch();
      out = static_cast<T>(d);
    } else {
      return mismatch();
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return mismatch();
    out = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch();
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (j.is_null()) {
      out = nlohmann::json::object();
    } else if (!j.is_object()) {
      return mismatch();
    } else {
      out = j;
    }
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    if (j.is_null()) return std::nullopt;
    if (!j.is_array()) return mismatch();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (auto err = decode(j[i], out[i])) return fmt::format("element {}: {}", i, *err);
    }
  } else {
    // A record: its own from_json, which throws on a field of the wrong type.
    out = T{};
    if (j.is_null()) return std::nullopt;
    if (!j.is_object()) return mismatch();
    try {
      j.get_to(out);
    } catch (const nlohmann::json::exception& e) {
      return fmt::format("invalid object: {}", e.what());
    }
  }
  return std::nullopt;
}

template <class T>
nlohmann::json encode(const T& v) {
  if constexpr (is_vector<T>::value) {
    if (v.empty()) return nullptr;
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& e : v) arr.push_back(encode(e));
    return arr;
  } else if constexpr (requires { v.has_value(); *v; } && !requires { v.error(); }) {
    return v ? encode(*v) : nlohmann::json(nullptr);
  } else {
    return nlohmann::json(v);
  }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Turns whatever a facade method returned into the bridge's answer.
template <class R>
CallOutcome toOutcome(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (is_expected<V>::value) {
    if (!r) return {200, {{"error", r.error().message}}};
    if constexpr (std::is_void_v<typename V::value_type>) {
      return {200, {{"result", nullptr}}};
    } else {
      return {200, {{"result", encode(*r)}}};
    }
  } else {
    return {200, {{"result", encode(r)}}};
  }
}

}  // namespace codec
}  // namespace quorvel::app
