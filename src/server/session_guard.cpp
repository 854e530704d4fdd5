/*
 * Decides whether a request may reach the UI server. SessionGuard compares the host and origin
 * with the two loopback names at its own port, then looks for the token in the header and after
 * that in the cookie. The free functions make the token, compare it and cut it out of a Cookie
 * header.
 */
#include "server/session_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "config/config.h"

namespace quorvel::server {
namespace {

// Folds ASCII letters only, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> makeSessionToken() {
  std::string fromEnv = config::env("QUORVEL_UI_TOKEN");
  // Taken as it stands, at whatever length.
  if (!fromEnv.empty()) return fromEnv;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: 0xAF becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Two empty strings do not match, so an empty token_ admits nobody.
bool tokensEqual(std::string_view a, std::string_view b) {
  // The length is no secret (always 64 for generated tokens); the bytes are.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // The first cookie of that name wins. Splitting at the first '=' keeps later ones: "a=1;
    // t=x=y" gives "x=y" for t.
    if (trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
  }
  return {};
}

SessionGuard::SessionGuard(std::string token, int port) : token_(std::move(token)), port_(port) {}

// The port is required: with port 8080, "LOCALHOST:8080" passes and "localhost" alone does not.
bool SessionGuard::hostAllowed(std::string_view host) const {
  std::string p = ":" + std::to_string(port_);
  return iequals(host, "127.0.0.1" + p) || iequals(host, "localhost" + p);
}

bool SessionGuard::originAllowed(std::string_view origin) const {
  std::string p = ":" + std::to_string(port_);
  return iequals(origin, "http://127.0.0.1" + p) || iequals(origin, "http://localhost" + p);
}

Verdict SessionGuard::check(const RequestFacts& r) const {
  if (!hostAllowed(r.host)) return Verdict::WrongHost;
  if (r.hasOrigin && !originAllowed(r.origin)) return Verdict::WrongOrigin;
  // A wrong header token is not final; the cookie still gets its turn.
  if (!r.tokenHeader.empty() && tokensEqual(r.tokenHeader, token_)) return Verdict::Allow;
  std::string fromCookie = cookieValue(r.cookie, kSessionCookie);
  if (!fromCookie.empty() && tokensEqual(fromCookie, token_)) return Verdict::Allow;
  return Verdict::NoToken;
}

std::string SessionGuard::cookieHeader() const {
  return std::string(kSessionCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace quorvel::server
