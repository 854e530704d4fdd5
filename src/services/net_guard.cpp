/*
 * Decides whether an outbound URL may be contacted, by its scheme, its host and the addresses the
 * host stands for. checkOutboundURL does the work: it reads the scheme and authority, parses the
 * URL, turns the host into addresses and puts each one to the policy. ValidateOutboundURL keeps
 * only the verdict, while GuardedSend installs the same check as hooks on a request. Parts a
 * policy leaves empty are filled with the system resolver and isDisallowedIP.
 */
#include "services/net_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorvel {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool v4Disallowed(uint32_t a) {  // a in host byte order
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7F000000, 8)      // loopback
         || in(0x0A000000, 8)   // private
         || in(0xAC100000, 12)  // private
         || in(0xC0A80000, 16)  // private
         || in(0xA9FE0000, 16)  // link-local, cloud metadata 169.254.169.254 included
         || in(0xE0000000, 24)  // link-local multicast
         || a == 0              // unspecified
         || in(0xE0000000, 4);  // multicast
}

bool v6Disallowed(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const uint8_t kZero[16] = {0};
  static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kZero, 16) == 0) return true;       // ::
  if (std::memcmp(b, kLoop, 16) == 0) return true;       // ::1
  // The mask ignores the lowest bit of the first byte, so both fc and fd match.
  if ((b[0] & 0xFE) == 0xFC) return true;                // fc00::/7
  // Ten bits are compared: the whole first byte and the top two bits of the second, which covers
  // fe80 to febf.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xFF) return true;                         // ff00::/8, ff02::/16 within
  return false;
}

// IPv4 in any form inet_aton takes ("127.1", "2130706433", "0x7f000001"); IPv6 literal.
bool literalAddress(const std::string& host, std::string& out) {
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    char buf[INET6_ADDRSTRLEN];
    out = inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return true;
  }
  in_addr a4;
  if (!host.empty() && inet_aton(host.c_str(), &a4) != 0) {
    char buf[INET_ADDRSTRLEN];
    out = inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return true;
  }
  return false;
}

// Works on a copy, so the caller's policy stays as it was. Afterwards both functions can be called
// without a check for empty.
GuardPolicy completed(const GuardPolicy& p) {
  GuardPolicy out = p;
  if (!out.resolve) out.resolve = systemResolver();
  if (!out.disallowed) out.disallowed = [](std::string_view ip) { return isDisallowedIP(ip); };
  return out;
}

}  // namespace

bool isDisallowedIP(std::string_view ip) {
  std::string text(ip);
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return v4Disallowed(ntohl(a4.s_addr));
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      uint32_t v4;
      std::memcpy(&v4, a6.s6_addr + 12, 4);
      return v4Disallowed(ntohl(v4));
    }
    return v6Disallowed(a6);
  }
  return true;  // what cannot be judged is not contacted
}

Resolver systemResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type. Repeats that
    // still occur are dropped below, keeping the order of first appearance.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return fail(gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (p->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (p->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    // Freed before the empty check so that both returns release the list; out holds its own copies
    // of the text.
    freeaddrinfo(res);
    if (out.empty()) return fail("no addresses");
    return out;
  };
}

Result<CheckedTarget> checkOutboundURL(std::string_view url, const GuardPolicy& given) {
  const GuardPolicy policy = completed(given);

  std::string_view text = trimSpace(url);
  // The scheme is read before the full parse so that "mailto:", "file:" or a bare host name
  // get the scheme message rather than a parse error.
  size_t colon = text.find(':');
  bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                   std::isalpha(static_cast<unsigned char>(text[0])) &&
                   std::all_of(text.begin(), text.begin() + colon, [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                   });
  if (!hasScheme) return fail(std::string(kGuardBadScheme));
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A host with a port, such as "localhost:80", gets this far with "localhost" as its scheme and
  // is refused here.
  if (scheme != "http" && scheme != "https") return fail(std::string(kGuardBadScheme));

  // An empty authority ("http:///x", "http://:80/", "http:x") has no host; some parsers
  // would take the path for one.
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail(std::string(kGuardMissingHost));
  // The authority ends at the first "/", "?" or "#", or at the end of the text. For "///x" the
  // search stops at index 2, which gives length 0 and so no host.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // Drops user information up to the last "@", so "user:pw@:80" leaves ":80", which counts as a
  // missing host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return fail(std::string(kGuardMissingHost));

  auto parts = http::parseURL(text);
  if (!parts) {
    // Depends on the exact message text of http::parseURL; if that wording changes, this case
    // turns into the general invalid URL message.
    if (parts.error().message == "missing host") return fail(std::string(kGuardMissingHost));
    return fail(std::string(kGuardInvalidURL));
  }
  if (parts->host.empty()) return fail(std::string(kGuardMissingHost));

  CheckedTarget out;
  out.parts = *parts;
  std::string literal;
  // A literal address skips the resolver but is still put to the policy below.
  if (literalAddress(parts->host, literal)) {
    out.addresses = {literal};
  } else {
    auto resolved = policy.resolve(parts->host);
    if (!resolved || resolved->empty()) return fail(std::string(kGuardUnresolved));
    out.addresses = std::move(*resolved);
  }
  // One disallowed address refuses the whole target, even if the others are allowed, because the
  // full list is handed on for connecting.
  for (const auto& ip : out.addresses) {
    if (policy.disallowed(ip)) return fail(std::string(kGuardBlockedAddress));
  }
  return out;
}

Status ValidateOutboundURL(std::string_view url) { return ValidateOutboundURL(url, GuardPolicy{}); }

Status ValidateOutboundURL(std::string_view url, const GuardPolicy& policy) {
  // The addresses found here are dropped, so the verdict covers this lookup only. GuardedSend
  // passes them on instead.
  auto checked = checkOutboundURL(url, policy);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

Result<http::Response> GuardedSend(http::Client& client, http::Request request, const GuardPolicy& given) {
  // Completed once and captured by value, so both hooks apply the same policy and do not depend on
  // the caller's object. Hooks already set on the request are replaced.
  const GuardPolicy policy = completed(given);
  request.beforeHop = [policy](const std::string& url) -> Result<http::HopPlan> {
    auto checked = checkOutboundURL(url, policy);
    if (!checked) return std::unexpected(checked.error());
    // Returns the addresses that were just checked, so the plan needs no second lookup of the
    // host.
    return http::HopPlan{std::move(checked->addresses)};
  };
  request.acceptAddress = [policy](std::string_view ip) { return !policy.disallowed(ip); };
  request.refusedAddressMessage = std::string(kGuardBlockedAddress);
  return client.send(std::move(request));
}

}  // namespace quorvel
