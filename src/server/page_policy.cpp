#include "server/page_policy.h"

namespace quorvel::server {

namespace {

// Everything the page does not name stays closed by default-src 'none'. Inline style
// attributes are not needed: Svelte and Leaflet set styles through the style object,
// which the policy does not govern. Map services are absent on purpose: the page never
// loads from them directly, so a note cannot make it call out either.
//
// Plug-in workspaces are sandboxed srcdoc frames, which inherit this policy. The one inline
// script they need is their fixed bootstrap, allowed by its hash (frontend pluginframe.ts,
// whose test checks the hash); it starts the plug-in's own scripts from blob: addresses,
// which only script can create, so markup alone still runs nothing in the page. Frames
// load nothing from other hosts, and their requests to this server carry "Origin: null".
constexpr std::string_view kPolicy =
    "default-src 'none'; "
    "script-src 'self' 'sha256-LgVMtGNB4fvVJyVTlNknfQcDoh2/z/XDJG1eTQazq4Y=' blob:; "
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
