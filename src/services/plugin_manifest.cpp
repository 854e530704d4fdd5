/*
 * Turns the JSON file beside a plug-in script into the record that the loader registers
 * permissions from. The file name is derived from the script name, the text is parsed into a
 * separate record, and that record replaces the defaults only when every field had the right type.
 * Permissions are then filtered, whichever record won.
 */
#include "services/plugin_manifest.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace quorvel::services {
namespace {

PluginManifest defaults(const std::string& scriptName) {
  return PluginManifest{scriptName, "unknown", "", {"READ_ONLY"}};
}

// For the log line only: two items give "[READ_ONLY READ_WRITE]", none gives "[]".
std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// A text field: absent or null stays empty; any other type makes the manifest invalid.
void readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();  // throws type_error for a non-text
}

}  // namespace

std::string manifestFileName(const std::string& scriptName) {
  // A dot counts only after the last separator: "lib.v1/tool" has no extension and becomes
  // "lib.v1/tool.json".
  auto slash = scriptName.find_last_of("/\\");
  auto dot = scriptName.rfind('.');
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? scriptName.substr(0, dot) : scriptName) + ".json";
}

PluginManifest loadPluginManifest(const std::filesystem::path& folder, const std::string& scriptName) {
  PluginManifest m = defaults(scriptName);
  std::ifstream in(folder / manifestFileName(scriptName), std::ios::binary);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    try {
      auto j = nlohmann::json::parse(buf.str());
      if (!j.is_object()) throw std::runtime_error("manifest is not a JSON object");
      // Filled apart from m so that a late type error discards everything: with {"name": "X",
      // "permissions": "READ_WRITE"} the string is no array, get throws, and m keeps the default
      // name and READ_ONLY.
      PluginManifest parsed;
      readText(j, "name", parsed.name);
      readText(j, "version", parsed.version);
      readText(j, "description", parsed.description);
      if (auto it = j.find("permissions"); it != j.end() && !it->is_null()) {
        parsed.permissions = it->get<std::vector<std::string>>();
      }
      m = std::move(parsed);
    } catch (const std::exception& e) {
      log::warn("[PluginService] invalid plugin manifest, using defaults", {{"plugin", scriptName}, {"err", e.what()}});
    }
  }
  std::vector<std::string> accepted;
  for (const auto& p : m.permissions) {
    if (p == "READ_ONLY" || p == "READ_WRITE") {
      accepted.push_back(p);
    } else {
      log::warn("[PluginService] unknown permission in manifest, ignoring", {{"plugin", scriptName}, {"permission", p}});
    }
  }
  // Reached with an empty list when the key was absent or null, the array was empty, or nothing
  // matched exactly ("read_write" does not).
  if (accepted.empty()) accepted = {"READ_ONLY"};
  m.permissions = std::move(accepted);
  log::info("[PluginService] loaded manifest", {{"plugin", scriptName},
                                                {"name", m.name},
                                                {"version", m.version},
                                                {"permissions", joined(m.permissions)}});
  return m;
}

}  // namespace quorvel::services
