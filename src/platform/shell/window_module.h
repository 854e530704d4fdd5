// The window shell lives in a module of its own (libquorvel_window.so beside the program),
// loaded only in window mode, so browser mode never maps GTK and WebKit: less memory and
// no library threads. The module exports one C function returning this table.
#pragma once

#include <functional>
#include <memory>

#include "app/shell.h"
#include "platform/shell/gtk_window.h"
#include "services/clipboard_service.h"
#include "util/error.h"

namespace quorvel::shell {

struct WindowModule {
  Status (*runWindow)(const WindowSettings& settings, const std::function<void(app::Shell&)>& onReady);
  std::shared_ptr<ClipboardReader> (*clipboardReader)();
  void (*quit)();
};

inline constexpr const char* kWindowModuleFile = "libquorvel_window.so";
inline constexpr const char* kWindowModuleEntry = "quorvel_window_module";

// Loads the module from the program's folder (once; later calls return the same table).
Result<const WindowModule*> loadWindowModule();

}  // namespace quorvel::shell
