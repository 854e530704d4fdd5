// Errors as values. Every operation returns Result<T>; a failure carries one message
// that each layer prefixes with its context ("failed to insert spot: " + cause), so the
// text the user finally reads names the whole chain, as the messages require.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause" — the %w form of the messages.
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message.size());
  msg.append(context).append(": ").append(cause.message);
  return fail(std::move(msg));
}

}  // namespace quorvel
