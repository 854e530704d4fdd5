/*
 * Turns blocking dialog calls into an event and an answer. ask() registers a pending entry, emits
 * the event and sleeps until answer() fills the entry from another thread, cancelAll() closes the
 * shell or the time runs out. Waiter and map share the entry through a shared pointer, and an
 * empty path list stands for cancelled.
 */
#include "server/browser_shell.h"

#include <nlohmann/json.hpp>

namespace quorvel::server {
namespace {

nlohmann::json filtersJson(const std::vector<app::DialogFilter>& filters) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"pattern", f.pattern}});
  return out;
}

}  // namespace

BrowserShell::BrowserShell(EventHub& hub, std::chrono::milliseconds timeout) : hub_(hub), timeout_(timeout) {}

std::vector<std::string> BrowserShell::ask(nlohmann::json request) {
  if (hub_.listenerCount() == 0) return {};  // nobody could answer
  auto p = std::make_shared<Pending>();
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    id = "dlg-" + std::to_string(nextId_++);
    // Registered before the event goes out, since the page may answer before emit returns; mu_ is
    // released before emitting because answer() needs it.
    pending_[id] = p;
  }
  request["id"] = id;
  hub_.emit("shell:dialog", request);

  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout_, [&] { return p->done || closed_; });
  // Removed on every outcome, so an answer after the time limit finds no entry and gets false.
  pending_.erase(id);
  return p->done ? std::move(p->paths) : std::vector<std::string>{};
}

Result<std::string> BrowserShell::selectSaveFile(const std::string& title, const std::string& defaultName,
                                                 const std::vector<app::DialogFilter>& filters) {
  auto paths = ask({{"kind", "save"},
                    {"title", title},
                    {"default_name", defaultName},
                    {"default_dir", app::userDownloadDir()},
                    {"filters", filtersJson(filters)}});
  return paths.empty() ? std::string() : paths.front();
}

Result<std::vector<std::string>> BrowserShell::selectOpenFiles(const std::string& title,
                                                               const std::vector<app::DialogFilter>& filters,
                                                               bool multiple) {
  auto paths = ask({{"kind", multiple ? "open_multiple" : "open"},
                    {"title", title},
                    {"default_name", ""},
                    {"default_dir", ""},
                    {"filters", filtersJson(filters)}});
  // A single choice gives at most one path: if the page sends three, the first is kept.
  if (!multiple && paths.size() > 1) paths.resize(1);
  return paths;
}

void BrowserShell::showMessage(app::MessageKind kind, const std::string& title, const std::string& message) {
  // The returned paths mean nothing here; the call just waits for the page.
  ask({{"kind", kind == app::MessageKind::Info ? "info" : "error"},
       {"title", title},
       {"message", message},
       {"default_name", ""},
       {"default_dir", ""},
       {"filters", nlohmann::json::array()}});
}

bool BrowserShell::answer(const std::string& id, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // The waiter may not have woken yet to erase its entry, so done also turns away a second answer.
  if (it == pending_.end() || it->second->done) return false;
  it->second->paths = std::move(paths);
  it->second->done = true;
  cv_.notify_all();
  return true;
}

void BrowserShell::cancelAll() {
  std::lock_guard lock(mu_);
  // Stays set: later dialogs return empty at once.
  closed_ = true;
  cv_.notify_all();
}

}  // namespace quorvel::server
