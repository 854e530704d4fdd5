/*
 * Picks the shell from the environment: a valid explicit setting beats the display check, and an
 * unknown non-empty value is an error, not a silent fallback.
 */
#include "platform/shell/shell_mode.h"

#include "config/config.h"

namespace quorvel::shell {

Result<Mode> modeFromEnv() {
  std::string v = config::env("QUORVEL_SHELL");
  if (v == "window") return Mode::Window;
  if (v == "browser") return Mode::Browser;
  if (!v.empty()) return failf("invalid QUORVEL_SHELL \"{}\" (window or browser)", v);
  if (!config::env("DISPLAY").empty() || !config::env("WAYLAND_DISPLAY").empty()) return Mode::Window;
  return Mode::Browser;
}

}  // namespace quorvel::shell
