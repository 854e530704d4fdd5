// The UI server's request checks, apart from routing and dispatch, cheapest first:
//   1. Host must be 127.0.0.1:PORT or localhost:PORT (403): no DNS rebinding.
//   2. Origin, when present, must be http://127.0.0.1:PORT or http://localhost:PORT (403).
//   3. The session token, from the cookie quorvel_session or the header X-Quorvel-Token,
//      compared in constant time (401). "/?token=T" with the right T sets the cookie.
// The token is 64 hex characters of fresh random bytes, or QUORVEL_UI_TOKEN when set.
// It is never logged.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::server {

inline constexpr std::string_view kSessionCookie = "quorvel_session";
inline constexpr std::string_view kTokenHeader = "X-Quorvel-Token";

// QUORVEL_UI_TOKEN, else 32 random bytes as 64 lowercase hex characters.
Result<std::string> makeSessionToken();

// Equal length and bytes, in time that does not depend on where they differ.
bool tokensEqual(std::string_view a, std::string_view b);

// The value of one cookie in a Cookie header, or empty.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

struct RequestFacts {
  std::string_view host;    // Host header
  bool hasOrigin = false;
  std::string_view origin;  // Origin header when present
  std::string_view cookie;  // Cookie header
  std::string_view tokenHeader;
};

enum class Verdict { Allow, WrongHost, WrongOrigin, NoToken };

class SessionGuard {
 public:
  SessionGuard(std::string token, int port);

  // The checks in their order; Allow when all pass.
  Verdict check(const RequestFacts& r) const;
  bool hostAllowed(std::string_view host) const;
  bool originAllowed(std::string_view origin) const;
  bool tokenMatches(std::string_view candidate) const { return tokensEqual(candidate, token_); }
  // Set-Cookie value that proves the token from now on.
  std::string cookieHeader() const;
  int port() const { return port_; }

 private:
  std::string token_;
  int port_;
};

}  // namespace quorvel::server
