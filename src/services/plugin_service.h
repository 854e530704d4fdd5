// The plug-in loader and runtime. A plug-in is one script file in the "plugins" folder of
// the data folder, named everywhere by its file name ("demo_plugin.js"), optionally with a
// manifest beside it (services/plugin_manifest.h). Every enabled plug-in gets its own
// script engine (platform/core/script_engine.h) with the globals registerUI, log, quorvel
// (with request), httpGet and registerHook, set in that order; its script runs once and
// what it registers stays until the next load: hook callbacks fired by EmitEvent, and UI
// components for the page. Each plug-in is a session of the gateway, which checks every
// request it makes.
//
// Files: plugins/ (mode 0755, made by the constructor), plugins_config.json in the data
// folder ({"enabled_states": {file name: bool}}, two-space indented, sorted keys, mode
// 0644, replaced atomically). A plug-in absent from it is disabled. An empty plugins
// folder gets the demo plug-in ("demo_plugin.js" and "demo_plugin.json").
//
// Limits beyond the loader's rules: each engine has a memory cap and a time limit per
// top-level run or callback (script_engine.h); an interrupted run is logged like a thrown
// error. httpGet goes through the outbound URL guard with the checked addresses pinned and
// every redirect checked, and its body is capped (kPluginNetworkMaxBody).
//
// Locks: hooksMu_ guards hooks_ and plugins_ (LoadPlugins holds its write side throughout;
// EmitEvent copies a list under its read side and runs the callbacks after releasing it);
// uiMu_ guards ui_ (the gateway's locks are taken inside its read side, never the other
// way round); configMu_ serialises changes of plugins_config.json; ctxMu_ guards ctx_.
// Entries into one engine are serialised by the engine itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/http_client.h"
#include "platform/core/script_engine.h"
#include "services/net_guard.h"
#include "services/plugin_gateway.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel::services {

// A component a plug-in registered for the page (JSON keys in comments).
struct UIComponent {
  std::string ID;          // id: chosen by the plug-in
  std::string PluginName;  // pluginName: file name of the registering plug-in
  std::string MountPoint;  // mountPoint: "sidebar_tabs", "main_workspace", ... (unchecked)
  std::string Label;       // label
  std::string Icon;        // icon
  std::string HTML;        // html: shown by the page as data in an isolated frame
  bool operator==(const UIComponent&) const = default;
};
void to_json(nlohmann::json& j, const UIComponent& c);
void from_json(const nlohmann::json& j, UIComponent& c);

inline constexpr std::string_view kUiUpdatedEvent = "plugins:ui_updated";
inline constexpr std::chrono::milliseconds kHttpGetTimeout{5000};

struct PluginServiceOptions {
  std::filesystem::path dataDir;          // empty: the data folder
  PluginApiGateway* gateway = nullptr;    // null: the process-wide gateway
  GuardPolicy guard;                      // httpGet's guard (tests stand loopback in for public)
  script::EngineOptions engine;           // memory cap and time limit of every engine
  std::chrono::milliseconds httpTimeout = kHttpGetTimeout;
  // Opens the folder in the desktop's file manager; empty: `xdg-open <folder>`.
  std::function<void(const std::filesystem::path&)> openFolder;
};

class PluginService {
 public:
  // Creates the plug-ins folder and loads the plug-ins (errors logged, not returned).
  explicit PluginService(PluginServiceOptions options = {});
  ~PluginService();
  PluginService(const PluginService&) = delete;
  PluginService& operator=(const PluginService&) = delete;

  void SetContext(WindowContextPtr ctx);

  // Full (re)load: new engines, hook table and component list. Fails only when the folder
  // cannot be listed.
  Status LoadPlugins();
  // Runs every callback of that hook in loading order on the caller's thread; failures
  // are logged and never reach the caller.
  void EmitEvent(std::string_view hookName, const nlohmann::json& payload);

  std::vector<std::string> GetLoadedPlugins() const;
  // Components of plug-ins whose session is enabled, in registration order.
  std::vector<UIComponent> GetRegisteredUIComponents() const;
  // Stores the flag, tells the gateway and reloads.
  void TogglePlugin(const std::string& name, bool enabled);
  bool IsPluginEnabled(const std::string& name) const;
  void OpenPluginsFolder();

  const std::filesystem::path& pluginsDir() const { return pluginsDir_; }
  const std::filesystem::path& configPath() const { return configPath_; }

  // plugins_config.json's map; empty when it is missing, unreadable or not as expected.
  std::map<std::string, bool> loadPluginStates() const;
  // Writes plugins_config.json; failures are logged only.
  void savePluginStates(const std::map<std::string, bool>& states) const;

 private:
  struct HookCallback {
    std::shared_ptr<script::Engine> vm;
    script::FunctionId fn;
  };

  Status loadLocked();
  Status installGlobals(const std::shared_ptr<script::Engine>& engine, const std::string& plugin,
                        const std::string& token);
  void addHook(const std::string& name, HookCallback cb);
  void addComponent(UIComponent c);
  void emitUiUpdated();
  std::string httpGet(const std::string& url, std::chrono::steady_clock::time_point deadline);
  WindowContextPtr context() const;

  PluginServiceOptions opts_;
  PluginApiGateway& gateway_;
  std::filesystem::path dataDir_;
  std::filesystem::path pluginsDir_;
  std::filesystem::path configPath_;
  std::shared_ptr<http::Client> http_;  // httpGet's own client: no user agent

  mutable std::mutex ctxMu_;
  WindowContextPtr ctx_;

  mutable std::shared_mutex hooksMu_;
  std::map<std::string, std::vector<HookCallback>, std::less<>> hooks_;
  std::vector<std::string> plugins_;

  mutable std::shared_mutex uiMu_;
  std::vector<UIComponent> ui_;

  mutable std::mutex configMu_;
};

// Starts `xdg-open <folder>` without a shell and without waiting; the child is reaped in
// the background. An error when it could not be started.
Status openWithDesktop(const std::filesystem::path& folder);

}  // namespace quorvel::services
