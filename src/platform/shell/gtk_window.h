// Window mode: one GTK 3 window with a WebKitGTK 4.1 web view showing the UI server's
// page. GTK and WebKit types stay inside gtk_window.cpp.
//
// The window: title "Quorvel", 1024 x 768, background rgb(27,38,54) before the page paints,
// no developer inspector, the web view's profile (cookies, storage, cache) in
// <data folder>/webview_cache, files dropped onto the page go to the page's own drop
// handler. Navigations away from the UI origin and new windows open in the desktop's
// browser (xdg-open, no shell) and never in the window. Closing the window ends run().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shell.h"
#include "services/clipboard_service.h"
#include "util/error.h"

namespace quorvel::shell {

struct WindowSettings {
  std::string title = "Quorvel";
  int width = 1024;
  int height = 768;
  double bgRed = 27, bgGreen = 38, bgBlue = 54, bgAlpha = 1;  // 0..255 per colour, alpha 0..1
  std::string startUrl;  // the UI server's address with the token
  std::string origin;    // http://127.0.0.1:PORT
  std::filesystem::path profileDir;
};

// Opens the window and runs the GTK main loop until it is closed. onReady runs on the main
// thread once the window and its page context exist, with the shell that answers dialogs
// and window sizing (valid until run returns).
Status runWindow(const WindowSettings& settings, const std::function<void(app::Shell&)>& onReady);

// Ends runWindow() from any thread, as closing the window does (the loop quits on its
// own thread). Does nothing when no window runs.
void quitWindow();

// The desktop clipboard's text, read on the GTK main loop while the window runs; empty
// text before and after (browser mode never reports). For the clipboard monitor.
std::shared_ptr<ClipboardReader> gtkClipboardReader();

// Whether a URL may be handed to the desktop's programs: http, https, mailto and tel only.
bool isOutsideWebAddress(const std::string& url);

}  // namespace quorvel::shell
