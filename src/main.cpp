// Quorvel: process entry. Fixes the data folder, sets up logging, opens the catalogue,
// builds the facade and runs the shell (window or browser mode).
#include <csignal>
#include <cstdlib>

#include "config/config.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"

using namespace quorvel;

int main() {
  db::setDataDir(db::resolveDataDir());
  log::init(false);
  log::info("Quorvel starting", {{"version", config::kAppVersion}});

  if (auto r = db::InitDB(); !r) {
    log::fatal("Failed to initialize database: " + r.error().message);
    return 1;
  }
  log::info("[DB] database ready");

  // Until the shell exists: wait for SIGINT/SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
