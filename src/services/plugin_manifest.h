// A plug-in's manifest: the JSON file beside its script (script name without its
// extension, plus ".json"). Only the permissions matter to the program; name and version
// are logged. Unknown keys are ignored.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::services {

struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> permissions;  // "READ_ONLY" / "READ_WRITE" only, never empty
};

// "a.b.js" -> "a.b.json", "x" -> "x.json": the extension is cut from the last "." after
// the last slash or backslash.
std::string manifestFileName(const std::string& scriptName);

// The manifest of a script in folder. Missing or unreadable: the defaults silently (name =
// script name, version "unknown", ["READ_ONLY"]); not valid (JSON or types): the defaults
// with a warning. Permissions other than READ_ONLY and READ_WRITE are dropped with a
// warning each; when none remains the list is ["READ_ONLY"]. Logs "loaded manifest".
PluginManifest loadPluginManifest(const std::filesystem::path& folder, const std::string& scriptName);

}  // namespace quorvel::services
