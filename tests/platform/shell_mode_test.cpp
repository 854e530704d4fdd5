// Which shell shows the page, from QUORVEL_SHELL and the display variables.
#include "platform/shell/shell_mode.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

// A null pointer means that the variable is not set at all.
struct Env {
  const char* shell;
  const char* display;
  const char* wayland;
};

void apply(const Env& e) {
  // The 1 lets setenv overwrite, so nothing from the previous case or the caller's environment
  // survives.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  set("QUORVEL_SHELL", e.shell);
  set("DISPLAY", e.display);
  set("WAYLAND_DISPLAY", e.wayland);
}

TEST(ShellMode, FromEnvironment) {
  struct Case {
    Env env;
    std::optional<shell::Mode> want;  // nullopt: refused
  };
  // The display variables decide only while no shell is named: "browser" wins over a display, and
  // "window" is accepted without one. Names must match exactly, so "Window" is refused.
  const Case cases[] = {
      {{nullptr, nullptr, nullptr}, shell::Mode::Browser},
      {{nullptr, ":0", nullptr}, shell::Mode::Window},
      {{nullptr, "", "wayland-0"}, shell::Mode::Window},
      {{"", "", ""}, shell::Mode::Browser},
      {{"browser", ":0", nullptr}, shell::Mode::Browser},
      {{"window", nullptr, nullptr}, shell::Mode::Window},
      {{"Window", nullptr, nullptr}, std::nullopt},
      {{"kiosk", ":0", nullptr}, std::nullopt},
  };
  for (const auto& c : cases) {
    apply(c.env);
    auto m = shell::modeFromEnv();
    if (c.want) {
      ASSERT_TRUE(m.has_value()) << (c.env.shell ? c.env.shell : "(unset)");
      EXPECT_EQ(*m, *c.want);
    } else {
      EXPECT_FALSE(m.has_value());
    }
  }
  // The environment belongs to the whole process, so the last case must not reach later tests.
  apply({nullptr, nullptr, nullptr});
}

}  // namespace
}  // namespace quorvel::testing
