/*
 * Forwards the facade's plug-in calls unchanged to the gateway it holds by reference, and lends
 * that gateway a file dialog backed by the shell.
 */
#include "app/core_plugin_gateway.h"

namespace quorvel::app {

Result<std::string> CorePluginGateway::sessionTokenFor(const std::string& pluginName) {
  return gateway_.TokenForPlugin(pluginName);
}

Result<nlohmann::json> CorePluginGateway::request(const std::string& token, const std::string& method,
                                                  const nlohmann::json& params) {
  return gateway_.Request(token, method, params);
}

std::vector<std::string> CorePluginGateway::permissionsFor(const std::string& pluginName) {
  return gateway_.GetPluginPermissions(pluginName);
}

void CorePluginGateway::attachShell(Shell* shell) {
  if (!shell) return;
  // Captures the raw shell pointer, so the shell must outlive the gateway's use of this callback.
  gateway_.setOpenFileDialog([shell](const std::string& title) -> Result<std::string> {
    auto picked = shell->selectOpenFiles(title, {{"OSM JSON-Dateien (*.json)", "*.json"}}, false);
    if (!picked) return std::unexpected(picked.error());
    // An empty selection is a success with an empty string, not an error.
    return picked->empty() ? std::string() : picked->front();
  });
}

}  // namespace quorvel::app
