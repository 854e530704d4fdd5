// The shell of browser mode: no window, so dialogs are asked of the page. The backend
// sends "shell:dialog" {"id","kind","title","default_name","default_dir","filters",
// "message"} and waits for POST /bridge/dialog {"id","paths":[...]}; an empty list, no
// listening page or no answer within the time limit (10 minutes) counts as cancelled.
// kind: "open", "open_multiple", "save", "info", "error" (the last two carry "message"
// and need any answer to return).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "server/event_hub.h"

namespace quorvel::server {

class BrowserShell final : public app::Shell {
 public:
  explicit BrowserShell(EventHub& hub, std::chrono::milliseconds timeout = std::chrono::minutes(10));

  Result<std::string> selectSaveFile(const std::string& title, const std::string& defaultName,
                                     const std::vector<app::DialogFilter>& filters) override;
  Result<std::vector<std::string>> selectOpenFiles(const std::string& title,
                                                   const std::vector<app::DialogFilter>& filters,
                                                   bool multiple) override;
  void showMessage(app::MessageKind kind, const std::string& title, const std::string& message) override;
  void applyWindowSize(const std::string&) override {}

  // The page's answer; false when no dialog with that id waits.
  bool answer(const std::string& id, std::vector<std::string> paths);
  // Cancels every waiting dialog (at shutdown).
  void cancelAll();

 private:
  struct Pending {
    bool done = false;
    std::vector<std::string> paths;
  };

  std::vector<std::string> ask(nlohmann::json request);

  EventHub& hub_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards pending_, nextId_, closed_
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace quorvel::server
