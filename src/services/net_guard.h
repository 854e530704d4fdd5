// Outbound URL guard: admits only http(s) addresses whose host resolves to public
// addresses. The check is only worth something for the connection actually made, so
// GuardedSend connects to exactly the addresses that were checked (no second lookup),
// checks every redirect hop the same way, and refuses any socket that would still reach a
// disallowed address. Other spellings of an address (decimal or hexadecimal IPv4, IPv4 in
// IPv6 form) are judged by the address they stand for.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/http_client.h"
#include "util/error.h"

namespace quorvel {

inline constexpr std::string_view kGuardInvalidURL = "invalid URL";
inline constexpr std::string_view kGuardBadScheme = "blocked: only http and https schemes are allowed";
inline constexpr std::string_view kGuardMissingHost = "invalid URL: missing host";
inline constexpr std::string_view kGuardUnresolved = "blocked: host could not be resolved";
inline constexpr std::string_view kGuardBlockedAddress =
    "blocked: outbound request to a private, loopback or link-local address is not allowed";

// Host name to all its IP addresses (text); an error when it cannot be resolved.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo, IPv4 and IPv6).
Resolver systemResolver();

// What the guard consults; empty members mean the system resolver and isDisallowedIP.
// Tests inject both (a host with chosen addresses, a loopback address standing in for a
// public one).
struct GuardPolicy {
  Resolver resolve;
  std::function<bool(std::string_view ip)> disallowed;
};

// True for loopback, private, link-local, unspecified and multicast addresses (IPv4 and
// IPv6; ::ffff:a.b.c.d is judged as a.b.c.d) and for text that is no IP address at all.
bool isDisallowedIP(std::string_view ip);

// A URL that passed the guard, with the addresses its host resolved to.
struct CheckedTarget {
  http::UrlParts parts;
  std::vector<std::string> addresses;
};

// The guard's steps; the error is one of the kGuard* messages.
Result<CheckedTarget> checkOutboundURL(std::string_view url, const GuardPolicy& policy = {});

// No error when the URL may be fetched.
Status ValidateOutboundURL(std::string_view url);
Status ValidateOutboundURL(std::string_view url, const GuardPolicy& policy);

// Sends the request through the client with every hop checked by the guard and pinned to
// the checked addresses. A refused hop (first or redirect) fails with the guard's message
// and sends nothing to that hop. The request's own beforeHop and acceptAddress are replaced.
Result<http::Response> GuardedSend(http::Client& client, http::Request request,
                                   const GuardPolicy& policy = {});

}  // namespace quorvel
