// Where the base-map tiles come from: QUORVEL_TILE_BASE_URL when set, else the address the
// user stored in the settings, else the built-in public server. The tile downloader and the
// local map server ask for the address on every use, so a change applies at once.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quorvel {

struct TileSource {
  std::string URL;          // the address in use, no trailing slash
  std::string Source;       // "env", "settings" or "default"
  std::string Attribution;  // the credit line the tiles' provider asks for
  std::string Setting;      // the stored address (may be empty, or unused while env wins)
};

void to_json(nlohmann::json& j, const TileSource& s);

// setting: the stored address, empty when none.
TileSource resolveTileSource(std::string_view setting);

// The credit line of a tile address, by its host.
std::string tileAttribution(std::string_view url);

// The form to store of an address the user typed: trimmed, without trailing slashes, and
// without a pasted "/{z}/{x}/{y}.png" template tail. Empty input gives empty text (back to
// the default). Anything but a plain http(s) base address fails with a German message.
Result<std::string> normaliseTileBaseURL(std::string_view input);

}  // namespace quorvel
