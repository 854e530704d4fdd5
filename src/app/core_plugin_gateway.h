// The facade's plug-in gateway seam met by the process-wide gateway of the services, and
// the import's file dialog handed to it once the shell exists.
#pragma once

#include "app/app.h"
#include "services/plugin_gateway.h"

namespace quorvel::app {

class CorePluginGateway final : public PluginGateway {
 public:
  explicit CorePluginGateway(services::PluginApiGateway& gateway) : gateway_(gateway) {}

  Result<std::string> sessionTokenFor(const std::string& pluginName) override;
  Result<nlohmann::json> request(const std::string& token, const std::string& method,
                                 const nlohmann::json& params) override;
  std::vector<std::string> permissionsFor(const std::string& pluginName) override;
  void attachShell(Shell* shell) override;

 private:
  services::PluginApiGateway& gateway_;
};

}  // namespace quorvel::app
