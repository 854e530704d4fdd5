#include "server/page_policy.h"

namespace quorvel::server {

namespace {

// Everything the page does not name stays closed by default-src 'none'. Inline style
// attributes are not needed: Svelte and Leaflet set styles through the style object,
// which the policy does not govern. Map services are absent on purpose: the page never
// loads from them directly, so a note cannot make it call out either.
constexpr std::string_view kPolicy =
    "default-src 'none'; "
    "script-src 'self'; "
    "style-src 'self'; "
    "img-src 'self' data:; "
    "font-src 'self' data:; "
    "connect-src 'self'; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'; "
    "form-action 'none'";

}  // namespace

std::string_view pagePolicy() { return kPolicy; }

}  // namespace quorvel::server
