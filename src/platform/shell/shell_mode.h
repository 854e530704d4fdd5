// Which shell shows the page: QUORVEL_SHELL "window" or "browser"; without it, window
// when DISPLAY or WAYLAND_DISPLAY is set, else browser.
#pragma once

#include <string>

#include "util/error.h"

namespace quorvel::shell {

enum class Mode { Window, Browser };

Result<Mode> modeFromEnv();

}  // namespace quorvel::shell
