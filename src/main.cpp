// Quorvel: process entry. Fixes the data folder, sets up logging, opens the catalogue,
// builds the facade, starts the local UI server and runs the shell (window or browser mode).
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/method_table.h"
#include "config/config.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/shell/gtk_window.h"
#include "platform/shell/shell_mode.h"
#include "server/browser_shell.h"
#include "server/event_hub.h"
#include "server/session_guard.h"
#include "server/ui_server.h"

using namespace quorvel;

namespace {

int fatalError(const Error& e) {
  log::fatal("Error: " + e.message);
  return 1;
}

}  // namespace

int main() {
  db::setDataDir(db::resolveDataDir());
  log::init(false);
  log::info("Quorvel starting", {{"version", config::kAppVersion}});

  if (auto r = db::InitDB(); !r) {
    log::fatal("Failed to initialize database: " + r.error().message);
    return 1;
  }

  auto mode = shell::modeFromEnv();
  if (!mode) return fatalError(mode.error());
  auto port = server::uiPortFromEnv();
  if (!port) return fatalError(port.error());
  auto token = server::makeSessionToken();
  if (!token) return fatalError(token.error());

  // Browser mode waits for SIGINT/SIGTERM with sigwait: block them before any thread
  // starts, so every thread inherits the mask and the signal reaches only sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (*mode == shell::Mode::Browser) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // WebKit's DMA-BUF renderer paints nothing without a usable GPU (virtual machines, Xvfb,
  // some drivers); the shared-memory path works everywhere. Set before any thread reads
  // the environment; a value the user set wins.
  if (*mode == shell::Mode::Window) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  app::AppOptions appOptions;
  if (*mode == shell::Mode::Window) appOptions.clipboardReader = shell::gtkClipboardReader();
  app::App app(appOptions);  // NewApp: the services in their start-up order
  app::MethodTable methods(app);
  auto hub = std::make_shared<server::EventHub>();
  server::BrowserShell browserShell(*hub);

  server::UiServerOptions opts;
  opts.dataDir = db::dataDir();
  opts.token = *token;
  opts.port = *port;
  opts.page = server::embeddedPage();
  server::UiServer ui(methods, *hub, *mode == shell::Mode::Browser ? &browserShell : nullptr, opts);
  if (auto st = ui.start(); !st) return fatalError(st.error());

  // The address carries the token: standard output only, never the log.
  std::printf("Quorvel UI: %s\n", ui.address().c_str());
  std::fflush(stdout);

  if (*mode == shell::Mode::Browser) {
    app.startup(hub, &browserShell);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    log::info("Quorvel stopping", {{"signal", sig}});
    ui.stop();
    return 0;
  }

  shell::WindowSettings window;
  window.startUrl = ui.address();
  window.origin = ui.origin();
  window.profileDir = db::dataDir() / "webview_cache";
  auto run = shell::runWindow(window, [&](app::Shell& s) { app.startup(hub, &s); });
  ui.stop();
  if (!run) return fatalError(run.error());
  return 0;
}
