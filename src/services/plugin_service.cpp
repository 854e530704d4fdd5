/*
 * Loads the scripts of the plug-ins folder into separate engines and routes what they register
 * back to the program. A load clears the old hooks, components and names, reads the enabled flags
 * from disk, then registers a gateway session for each script and runs the enabled ones. While
 * running, a script calls natives that fill hooks_ and ui_ or go out through the gateway or the
 * guarded HTTP client. Later EmitEvent calls the stored callbacks, and the component list is
 * filtered by session state whenever it is read. A toggle is a write to the config file followed
 * by a full load.
 */
#include "services/plugin_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/datadir.h"
#include "logger/logger.h"
#include "services/plugin_manifest.h"

extern char** environ;

namespace quorvel::services {

namespace fs = std::filesystem;
using nlohmann::json;

void to_json(json& j, const UIComponent& c) {
  j = json{{"id", c.ID},       {"pluginName", c.PluginName}, {"mountPoint", c.MountPoint},
           {"label", c.Label}, {"icon", c.Icon},             {"html", c.HTML}};
}

// Tolerant reading: a missing key or a value that is no string becomes empty text, so this does
// not throw on odd input.
void from_json(const json& j, UIComponent& c) {
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c = UIComponent{text("id"), text("pluginName"), text("mountPoint"), text("label"), text("icon"), text("html")};
}

namespace {

constexpr const char* kDemoScriptName = "demo_plugin.js";
constexpr const char* kDemoManifestName = "demo_plugin.json";

constexpr std::string_view kDemoScript =
    "// Quorvel Demo-Plugin: zeigt, wie ein Plugin auf neue und geänderte Spots reagiert.\n"
    "log(\"Demo-Plugin geladen und initialisiert!\");\n"
    "\n"
    "registerHook(\"onSpotCreate\", function (spot) {\n"
    "  log(\"Hook onSpotCreate gefeuert! Codename: \" + spot.codename);\n"
    "});\n"
    "\n"
    "registerHook(\"onSpotUpdate\", function (spot) {\n"
    "  log(\"Hook onSpotUpdate gefeuert! Codename: \" + spot.codename + \", Status: \" + spot.status);\n"
    "});\n";

json demoManifest() {
  return json{{"name", "Demo Plugin"},
              {"version", "1.0.0"},
              {"description", "Beispiel-Plugin, das die Hooks onSpotCreate und onSpotUpdate zeigt."},
              {"permissions", {"READ_ONLY"}}};
}

// The thread that runs LoadPlugins holds hooksMu_ for writing; a registerHook from a
// script it runs must not take the lock again.
thread_local const PluginService* tLoading = nullptr;

// Writes the file beside its final place and renames it over, so a reader sees the old or
// the new file, never a part. Mode 0644 whatever the umask.
Status writeFileAtomically(const fs::path& path, std::string_view text) {
  std::string tmp = path.string() + ".tmp-XXXXXX";
  // mkstemp replaces the XXXXXX in tmp itself, so the rename and unlink below use the real name.
  // It creates the file readable by the owner only, which is why the mode is set afterwards.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failf("create {}: {}", tmp, std::strerror(errno));
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    // write may take only part of the text; off moves on by what was taken and the loop sends the
    // rest. A signal before any byte was written is simply retried.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  int err = errno;
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // On any failure the final path is left as it was and the temporary file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return failf("write {}: {}", path.string(), std::strerror(err ? err : EIO));
  }
  return {};
}

// An empty file is a success with empty text: inserting an empty buffer sets the fail bit on buf,
// not on in, and only in.bad() counts as a read error.
Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("open {}: {}", path.string(), std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return failf("read {}: failed", path.string());
  return buf.str();
}

// The whole text from the last dot must equal ".js", with case counting. So "demo_plugin.json",
// "a.JS" and a leftover "x.js.tmp-Ab12Cd" are not taken for scripts.
bool hasJsExtension(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return name.compare(dot, std::string::npos, ".js") == 0;
}

}  // namespace

// ---- construction and context ----

PluginService::PluginService(PluginServiceOptions options)
    : opts_(std::move(options)),
      gateway_(opts_.gateway ? *opts_.gateway : pluginGateway()),
      dataDir_(opts_.dataDir.empty() ? db::dataDir() : opts_.dataDir),
      pluginsDir_(dataDir_ / "plugins"),
      configPath_(dataDir_ / "plugins_config.json") {
  http::ClientOptions httpOptions;
  httpOptions.timeout = opts_.httpTimeout;  // no user agent of ours: a plain GET
  http_ = std::make_shared<http::Client>(httpOptions);

  std::error_code ec;
  // A failure here is only logged, so the program still starts without plug-ins.
  fs::create_directories(pluginsDir_, ec);
  if (ec) {
    log::warn("[PluginService] plugins folder could not be created",
              {{"path", pluginsDir_.string()}, {"err", ec.message()}});
  } else {
    // Set explicitly because create_directories applies the umask and leaves a folder that already
    // exists unchanged.
    fs::permissions(pluginsDir_, fs::perms(0755), ec);
  }
  // Loading comes last because a script's top level may already call httpGet, which needs http_,
  // and the load needs both paths.
  if (auto st = LoadPlugins(); !st) {
    log::error("[PluginService] failed to load plugins", {{"err", st.error().message}});
  }
}

PluginService::~PluginService() = default;

void PluginService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(ctxMu_);
  ctx_ = std::move(ctx);
}

// Returns a copy of the pointer, so the caller can use the context without holding ctxMu_.
WindowContextPtr PluginService::context() const {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

// ---- enabled states ----

std::map<std::string, bool> PluginService::loadPluginStates() const {
  auto text = readFile(configPath_);
  if (!text) return {};
  // With exceptions turned off, bad JSON gives a discarded value, which is no object and so ends
  // in the empty map: every plug-in then counts as disabled.
  auto j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("enabled_states");
  if (it == j.end() || !it->is_object()) return {};
  std::map<std::string, bool> out;
  for (const auto& [name, flag] : it->items()) {
    if (!flag.is_boolean()) return {};  // not the file we write: treated as unreadable
    out[name] = flag.get<bool>();
  }
  return out;
}

void PluginService::savePluginStates(const std::map<std::string, bool>& states) const {
  // The inner object is made first so that an empty map is written as {} and not left out.
  json j = {{"enabled_states", json::object()}};
  for (const auto& [name, flag] : states) j["enabled_states"][name] = flag;
  // Names come from the folder listing and may hold any bytes; replace what is no UTF-8
  // rather than lose the whole file.
  std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (auto st = writeFileAtomically(configPath_, text); !st) {
    log::warn("[PluginService] plugin states could not be saved", {{"err", st.error().message}});
  }
}

// Reads the file on each call, so the answer is the stored flag and not the state of the last
// load. An unknown name is disabled.
bool PluginService::IsPluginEnabled(const std::string& name) const {
  auto states = loadPluginStates();
  auto it = states.find(name);
  return it != states.end() && it->second;
}

void PluginService::TogglePlugin(const std::string& name, bool enabled) {
  {
    // Covers the read, the change and the write together; without it two toggles at once could
    // each start from the same map and one change would be lost. It is released before the reload
    // takes hooksMu_.
    std::lock_guard lock(configMu_);
    auto states = loadPluginStates();
    states[name] = enabled;
    savePluginStates(states);
  }
  gateway_.TogglePlugin(name, enabled);
  // The reload reads the flags from the file again and passes them to the gateway, so the file has
  // to be written first and its content decides the final state.
  if (auto st = LoadPlugins(); !st) {
    log::error("[PluginService] failed to load plugins", {{"err", st.error().message}});
  }
}

// ---- loading ----

Status PluginService::LoadPlugins() {
  std::unique_lock lock(hooksMu_);
  // Marks this thread as the writer for addHook and GetLoadedPlugins, which scripts or their
  // natives may reach during the load. hooksMu_ is not recursive, so locking it again here would
  // deadlock. The mark is cleared before the lock is released.
  tLoading = this;
  auto st = loadLocked();
  tLoading = nullptr;
  return st;
}

Status PluginService::loadLocked() {
  {
    // Held only for the clearing: registerUI takes uiMu_ itself while the scripts run below, on
    // this same thread.
    std::unique_lock ui(uiMu_);
    ui_.clear();
  }
  hooks_.clear();  // earlier engines go with their callbacks (or when their last call ends)
  plugins_.clear();

  auto states = loadPluginStates();

  std::error_code ec;
  if (!fs::exists(pluginsDir_, ec)) return {};
  auto list = [&]() -> Result<std::vector<fs::directory_entry>> {
    std::vector<fs::directory_entry> entries;
    std::error_code lec;
    fs::directory_iterator it(pluginsDir_, lec), end;
    // After a failed increment the loop stops and lec reports the error, so a partly read folder
    // is not passed off as a complete list.
    for (; !lec && it != end; it.increment(lec)) entries.push_back(*it);
    if (lec) return failf("open {}: {}", pluginsDir_.string(), lec.message());
    // Directory order is unspecified; sorting fixes the loading order and with it the order of
    // hook callbacks and components. The comparison is by bytes, so "Z.js" comes before "a.js".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    return entries;
  };
  auto entries = list();
  if (!entries) return std::unexpected(entries.error());
  // Only a folder with no entries at all gets the demo; a lone subfolder or text file prevents it.
  // The folder is then listed again so that the new script goes through the normal path, where it
  // stays disabled unless the config file enables it.
  if (entries->empty()) {
    if (auto w = writeFileAtomically(pluginsDir_ / kDemoScriptName, kDemoScript); !w) {
      log::warn("[PluginService] demo plugin could not be written", {{"err", w.error().message}});
    }
    if (auto w = writeFileAtomically(pluginsDir_ / kDemoManifestName, demoManifest().dump(2) + "\n"); !w) {
      log::warn("[PluginService] demo plugin could not be written", {{"err", w.error().message}});
    }
    entries = list();
    if (!entries) return std::unexpected(entries.error());
  }

  for (const auto& entry : *entries) {
    std::error_code dec;
    if (entry.is_directory(dec)) continue;
    std::string name = entry.path().filename().string();
    if (!hasJsExtension(name)) continue;

    auto source = readFile(entry.path());
    if (!source) {
      log::warn("[PluginService] failed to read plugin", {{"plugin", name}, {"err", source.error().message}});
      continue;
    }
    auto manifest = loadPluginManifest(pluginsDir_, name);
    // Done for disabled scripts too, so the gateway knows each script's session and permissions
    // before the flag is set.
    auto token = gateway_.RegisterSession(name, manifest.permissions);
    if (!token) {
      // No random token, no session: the plug-in cannot be loaded at all.
      log::error("[PluginService] failed to register plugin session", {{"plugin", name}, {"err", token.error().message}});
      continue;
    }
    auto state = states.find(name);
    bool enabled = state != states.end() && state->second;
    // Must precede the run: the script's top level may already call quorvel.request or registerUI,
    // and components are shown only for an enabled session.
    gateway_.TogglePlugin(name, enabled);
    if (!enabled) {
      // A disabled plug-in is still listed by GetLoadedPlugins, whereas one whose script fails is
      // not.
      plugins_.push_back(name);
      continue;
    }

    // A disabled plug-in needs no engine, so the engine is made only here.
    auto engine = script::Engine::create(opts_.engine);
    if (!engine) {
      log::error("[PluginService] failed to execute script", {{"plugin", name}, {"err", engine.error().message}});
      continue;
    }
    // The globals must exist before the script's top level uses them. A failed install skips the
    // run and is logged by the same branch.
    Status run = installGlobals(*engine, name, *token);
    if (run) run = (*engine)->run(*source, name);
    if (!run) {
      log::error("[PluginService] failed to execute script", {{"plugin", name}, {"err", run.error().message}});
      continue;
    }
    plugins_.push_back(name);
    log::info("[PluginService] plugin loaded", {{"plugin", name}});
  }

  // Sent once more after the loop so that the page also learns of components that are gone, even
  // when no script registered a new one.
  emitUiUpdated();
  return {};
}

Status PluginService::installGlobals(const std::shared_ptr<script::Engine>& engine, const std::string& plugin,
                                     const std::string& token) {
  using script::NativeCall;
  using Out = std::optional<json>;
  std::weak_ptr<script::Engine> self = engine;  // natives must not keep their own engine alive

  // Called as registerUI(mountPoint, component). A second argument that is no map is ignored
  // without a message.
  if (auto st = engine->defineFunction("registerUI", [this, plugin](NativeCall& c) -> Out {
        auto component = c.map(1);
        if (!component) return std::nullopt;
        auto text = [&](const char* key) {
          auto it = component->find(key);
          return it != component->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // The owner is the captured file name, not a pluginName given by the script, because
        // GetRegisteredUIComponents uses it to look up the session.
        UIComponent comp{text("id"), plugin, c.text(0), text("label"), text("icon"), text("html")};
        log::info("[PluginService] registered UI component",
                  {{"id", comp.ID}, {"mountPoint", comp.MountPoint}, {"plugin", plugin}});
        addComponent(std::move(comp));
        emitUiUpdated();
        return std::nullopt;
      });
      !st) {
    return st;
  }
  if (auto st = engine->defineFunction("log", [plugin](NativeCall& c) -> Out {
        log::info("[Plugin] log", {{"plugin", plugin}, {"msg", c.text(0)}});
        return std::nullopt;
      });
      !st) {
    return st;
  }
  if (auto st = engine->defineObject(
          "quorvel", {{"request", [this, plugin, token](NativeCall& c) -> Out {
                         std::string method = c.text(0);
                         json params = c.map(1).value_or(json::object());
                         auto result = gateway_.Request(token, method, params);
                         // The callback is optional: the request has been carried out by now and
                         // only its answer is dropped. With a callback, it runs before request
                         // returns and gets an object with either "data" or "error".
                         if (!c.isCallable(2)) return std::nullopt;
                         json answer = result ? json{{"data", *result}} : json{{"error", result.error().message}};
                         if (auto st = c.callArg(2, answer); !st) {
                           log::error("[Plugin] callback error", {{"plugin", plugin}, {"err", st.error().message}});
                         }
                         return std::nullopt;
                       }}});
      !st) {
    return st;
  }
  if (auto st = engine->defineFunction("httpGet", [this](NativeCall& c) -> Out {
        // Errors come back as ordinary text, such as "HTTP GET Error: ...", in the same place as a
        // body; nothing is thrown into the script.
        return json(httpGet(c.text(0), c.deadline()));
      });
      !st) {
    return st;
  }
  return engine->defineFunction("registerHook", [this, plugin, self](NativeCall& c) -> Out {
    std::string name = c.text(0);
    auto fn = c.keep(1);
    // The stored callback needs an owning pointer, since the entry in hooks_ is what keeps the
    // engine alive once loadLocked drops its own.
    auto vm = self.lock();
    if (!fn || !vm) {
      log::warn("[PluginService] registerHook: second param must be function", {{"plugin", plugin}});
      return std::nullopt;
    }
    addHook(name, HookCallback{std::move(vm), *fn});
    return std::nullopt;
  });
}

void PluginService::addHook(const std::string& name, HookCallback cb) {
  // Compared with this and not just tested for null, so a load of another service on this thread
  // does not skip the lock of this one.
  if (tLoading == this) {  // this thread runs LoadPlugins and holds the write lock
    hooks_[name].push_back(std::move(cb));
    return;
  }
  // The usual case here is a callback that registers a further hook. EmitEvent has released its
  // read lock by then, so this cannot block on its own thread.
  std::unique_lock lock(hooksMu_);
  hooks_[name].push_back(std::move(cb));
}

void PluginService::addComponent(UIComponent c) {
  std::unique_lock lock(uiMu_);
  ui_.push_back(std::move(c));
}

void PluginService::emitUiUpdated() {
  // Without a context nothing is sent. This holds for the load in the constructor, which runs
  // before SetContext can be called.
  auto ctx = context();
  if (!ctx) return;
  json list = json::array();
  // Takes uiMu_ for reading, so callers must have released their write lock on it, as addComponent
  // does on return. The list starts as an array, so no components means [] and not null.
  for (const auto& c : GetRegisteredUIComponents()) list.push_back(c);
  ctx->emit(kUiUpdatedEvent, list);
}

// ---- hooks ----

void PluginService::EmitEvent(std::string_view hookName, const json& payload) {
  std::vector<HookCallback> callbacks;
  {
    std::shared_lock lock(hooksMu_);
    // The map's transparent comparison lets the string_view be looked up without building a
    // string.
    auto it = hooks_.find(hookName);
    if (it == hooks_.end() || it->second.empty()) return;
    // The copies share ownership of the engines, so a reload that clears hooks_ meanwhile does not
    // destroy an engine whose callback is still to run. Hooks added by a callback are first called
    // at the next event.
    callbacks = it->second;
  }
  for (const auto& cb : callbacks) {
    // Caught per callback, so one that fails does not keep the later ones from running.
    try {
      if (auto st = cb.vm->call(cb.fn, payload); !st) {
        log::error("[PluginService] callback error", {{"event", hookName}, {"err", st.error().message}});
      }
    } catch (const std::exception& e) {
      log::error("[PluginService] panic in plugin callback", {{"event", hookName}, {"panic", e.what()}});
    }
  }
}

// ---- queries ----

std::vector<std::string> PluginService::GetLoadedPlugins() const {
  std::shared_lock lock(hooksMu_, std::defer_lock);
  if (tLoading != this) lock.lock();  // a script asking during its own load
  return plugins_;
}

std::vector<UIComponent> PluginService::GetRegisteredUIComponents() const {
  std::shared_lock lock(uiMu_);
  std::vector<UIComponent> out;
  for (const auto& c : ui_) {
    // Checked at each read, so switching a session off in the gateway hides its components even
    // before a reload removes them.
    if (gateway_.IsEnabledSession(c.PluginName)) out.push_back(c);
  }
  return out;
}

// ---- httpGet ----

std::string PluginService::httpGet(const std::string& url, std::chrono::steady_clock::time_point deadline) {
  // The request carries two limits: its own timeout and, unless the deadline is the max value that
  // stands for none, the moment at which the script's time runs out.
  http::Request req;
  req.url = url;
  req.timeout = opts_.httpTimeout;
  // The script's own time limit keeps running while it waits here.
  if (deadline != std::chrono::steady_clock::time_point::max()) req.deadline = deadline;
  req.maxBodyBytes = kPluginNetworkMaxBody;
  req.failOnOversize = true;
  auto resp = GuardedSend(*http_, std::move(req), opts_.guard);
  if (!resp) {
    // Recognised by the wording of the error, so this prefix must stay in step with the client's
    // message. The cap is 16 << 20 bytes; shifted back by 20 it prints as 16 MiB.
    if (resp.error().message.starts_with("response body exceeds")) {
      return fmt::format("HTTP Read Error: response body larger than {} MiB", kPluginNetworkMaxBody >> 20);
    }
    return "HTTP GET Error: " + resp.error().message;
  }
  return std::move(resp->body);
}

// ---- desktop ----

void PluginService::OpenPluginsFolder() {
  if (opts_.openFolder) {
    opts_.openFolder(pluginsDir_);
    return;
  }
  if (auto st = openWithDesktop(pluginsDir_); !st) {
    log::warn("[PluginService] plugins folder could not be opened", {{"err", st.error().message}});
  }
}

// The folder is passed as one argument with no shell between, so spaces or quotes in the path need
// no escaping. Success means only that the program was started, not that a window opened.
Status openWithDesktop(const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets no descriptor of ours beyond a quiet standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closes descriptors from 3 upwards in the child; standard output and error stay inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string prog = "xdg-open";
  std::string arg = folder.string();
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failf("xdg-open: {}", std::strerror(rc));
  // Not waited for by the caller; reaped here so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    // Repeated only when a signal interrupts the wait. The thread captures nothing but the pid, so
    // it may outlive the caller.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quorvel::services
