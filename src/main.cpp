// Quorvel: process entry. Fixes the data folder, sets up logging, opens the catalogue,
// builds the facade, starts the local UI server and runs the shell (window or browser mode).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "app/app.h"
#include "app/core_plugin_gateway.h"
#include "app/method_table.h"
#include "config/config.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/shell/shell_mode.h"
#include "platform/shell/window_module.h"
#include "server/browser_shell.h"
#include "server/event_hub.h"
#include "server/session_guard.h"
#include "server/sync_server.h"
#include "server/ui_server.h"

using namespace quorvel;

namespace {

int stopPipe[2] = {-1, -1};
constexpr char kStopRequest = 0;  // written by the program itself, not by a signal

// Any thread may receive the signal (libraries start threads of their own before main),
// so the handler only writes to a pipe that the main thread waits on.
extern "C" void onStopSignal(int sig) {
  char c = static_cast<char>(sig);
  ssize_t n = write(stopPipe[1], &c, 1);
  (void)n;
}

// Blocks until SIGINT or SIGTERM arrived; returns the signal.
int waitForStopSignal() {
  char c = 0;
  for (;;) {
    ssize_t n = read(stopPipe[0], &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Browser mode: wakes the main thread's wait as a signal would.
void requestStop() {
  char c = kStopRequest;
  ssize_t n = write(stopPipe[1], &c, 1);
  (void)n;
}

int fatalError(const Error& e) {
  log::fatal("Error: " + e.message);
  return 1;
}

// glibc raises its mmap threshold each time a large block is freed, up to 32 MiB: after
// a burst of large bridge bodies every later buffer of that size comes from the thread's
// heap, which keeps its pages for good (200 calls of 6 MB left the idle program at 120
// MiB). A fixed threshold keeps large buffers in their own mappings, returned on free.
void keepLargeBuffersApart() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

int main() {
  keepLargeBuffersApart();
  db::setDataDir(db::resolveDataDir());
  log::init(false);
  log::info("Quorvel starting", {{"version", config::kAppVersion}});

  if (auto r = db::InitDB(); !r) {
    log::fatal("Failed to initialize database: " + r.error().message);
    return 1;
  }
  log::info("[DB] database ready");

  auto mode = shell::modeFromEnv();
  if (!mode) return fatalError(mode.error());
  auto port = server::uiPortFromEnv();
  if (!port) return fatalError(port.error());
  auto token = server::makeSessionToken();
  if (!token) return fatalError(token.error());

  // The window shell is a module beside the program. Without it (the program file was
  // moved alone) a display alone does not stop the start: the page is served as in
  // browser mode. Only an explicit QUORVEL_SHELL=window makes it fatal.
  const shell::WindowModule* window = nullptr;
  if (*mode == shell::Mode::Window) {
    auto loaded = shell::loadWindowModule();
    if (loaded) {
      window = *loaded;
    } else if (config::env("QUORVEL_SHELL") == "window") {
      return fatalError(loaded.error());
    } else {
      log::warn("[Shell] no window shell, serving the page for a browser", {{"err", loaded.error().message}});
      mode = shell::Mode::Browser;
    }
  }

  // Browser mode runs until SIGINT/SIGTERM and then stops the server cleanly.
  if (*mode == shell::Mode::Browser) {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) return fatalError(Error("cannot create the stop pipe"));
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  // WebKit's DMA-BUF renderer paints nothing without a usable GPU (virtual machines, Xvfb,
  // some drivers); the shared-memory path works everywhere. Set before any thread reads
  // the environment; a value the user set wins.
  if (*mode == shell::Mode::Window) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);


  app::AppOptions appOptions;
  if (window) appOptions.clipboardReader = window->clipboardReader();
  appOptions.gateway = std::make_shared<app::CorePluginGateway>(services::pluginGateway());
  appOptions.sync = std::make_shared<server::SyncServerService>(server::SyncServerOptions{.dataDir = db::dataDir()});
  // Loads the enabled plug-ins now, before any window; the context follows in startup().
  appOptions.plugins = std::make_shared<services::PluginService>();
  // After an update's swap script started: end through the same path as closing the window
  // or SIGTERM, so the UI server stops and the catalogue is closed before the script swaps.
  if (window) appOptions.quit = [quit = window->quit] { quit(); };
  else appOptions.quit = requestStop;
  app::App app(appOptions);  // NewApp: the services in their start-up order
  app::MethodTable methods(app);
  auto hub = std::make_shared<server::EventHub>();
  server::BrowserShell browserShell(*hub);

  server::UiServerOptions opts;
  opts.dataDir = db::dataDir();
  opts.token = *token;
  opts.port = *port;
  opts.page = server::embeddedPage();
  opts.fileOptions.tileBase = [&app] { return app.TileBaseURL(); };
  server::UiServer ui(methods, *hub, *mode == shell::Mode::Browser ? &browserShell : nullptr, opts);
  if (auto st = ui.start(); !st) return fatalError(st.error());

  // The address carries the token: standard output only, never the log.
  std::printf("Quorvel UI: %s\n", ui.address().c_str());
  std::fflush(stdout);

  if (*mode == shell::Mode::Browser) {
    app.startup(hub, &browserShell);
    int sig = waitForStopSignal();
    if (sig == kStopRequest) log::info("Quorvel stopping", {{"reason", "update"}});
    else log::info("Quorvel stopping", {{"signal", sig}});
    ui.stop();
    return 0;
  }

  shell::WindowSettings settings;
  settings.startUrl = ui.address();
  settings.origin = ui.origin();
  settings.profileDir = db::dataDir() / "webview_cache";
  auto run = window->runWindow(settings, [&](app::Shell& s) { app.startup(hub, &s); });
  ui.stop();
  if (!run) return fatalError(run.error());
  return 0;
}
