// The facade's one way to reach plug-ins after a spot change: a hook name and one JSON
// payload. Hooks run on the calling thread, after the store call succeeded.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::app {

class PluginHooks {
 public:
  virtual ~PluginHooks() = default;
  virtual void fire(std::string_view hookName, const nlohmann::json& payload) = 0;
};

// Used while no plug-in service listens.
class NullPluginHooks final : public PluginHooks {
 public:
  void fire(std::string_view, const nlohmann::json&) override {}
};

}  // namespace quorvel::app
