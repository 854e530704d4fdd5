// Fakes for the facade's outside edges: plug-in hooks, gateway and shell.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace quorvel::testing {

// Keeps each fired hook in call order. The mutex covers the writes in fire() only, so a test reads
// the list after the call that fires has returned.
struct RecordingHooks : app::PluginHooks {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> fired;
  void fire(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    fired.emplace_back(std::string(name), payload);
  }
};

struct FakeGateway : app::PluginGateway {
  // Counts failed lookups too, so a test can prove that a request was refused before the gateway
  // was reached.
  int asked = 0;
  Result<std::string> sessionTokenFor(const std::string& name) override {
    ++asked;
    if (name != "known.js") return failf("plugin not found: {}", name);
    return std::string("tok");
  }
  Result<nlohmann::json> request(const std::string& token, const std::string& method,
                                 const nlohmann::json& params) override {
    // Echoes its arguments, which lets a test see exactly which token, method and parameters the
    // facade handed over.
    return nlohmann::json{{"token", token}, {"method", method}, {"params", params}};
  }
};

// Answers dialogs from openAnswer and saveAnswer, which a test sets beforehand; left empty, they
// act as a cancelled dialog. The last* fields hold just the latest dialog's arguments, while sizes
// and messages grow with each call.
struct FakeShell : app::Shell {
  std::string lastTitle, lastDefaultName;
  std::vector<app::DialogFilter> lastFilters;
  bool lastMultiple = false;
  std::vector<std::string> openAnswer;
  std::string saveAnswer;
  std::vector<std::string> sizes;
  std::vector<std::tuple<app::MessageKind, std::string, std::string>> messages;

  Result<std::string> selectSaveFile(const std::string& title, const std::string& defaultName,
                                     const std::vector<app::DialogFilter>& filters) override {
    lastTitle = title;
    lastDefaultName = defaultName;
    lastFilters = filters;
    return saveAnswer;
  }
  Result<std::vector<std::string>> selectOpenFiles(const std::string& title, const std::vector<app::DialogFilter>& filters,
                                                   bool multiple) override {
    lastTitle = title;
    lastFilters = filters;
    lastMultiple = multiple;
    return openAnswer;
  }
  void showMessage(app::MessageKind kind, const std::string& title, const std::string& message) override {
    messages.emplace_back(kind, title, message);
  }
  void applyWindowSize(const std::string& size) override { sizes.push_back(size); }
};

}  // namespace quorvel::testing
