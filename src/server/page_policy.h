// The Content-Security-Policy sent with the page's own files.
#pragma once

#include <string_view>

namespace quorvel::server {

// One policy for every embedded page file. The page runs only its own script and
// stylesheet, draws images from its own routes (map tiles come through /tiles/ and
// /hist-proxy/, photos through /media/) and the data: images and fonts the build
// inlines, and talks only to its own server. Nothing inline may run but the plug-in
// workspaces' fixed bootstrap (see page_policy.cpp), no plug-in object
// loads, and no other site may frame the page or retarget its base address.
std::string_view pagePolicy();

}  // namespace quorvel::server
