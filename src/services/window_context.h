// What the shell hands the services once the page exists: the channel for the named
// backend events. Services keep it as given; a service without one sends nothing.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

class WindowContext {
 public:
  virtual ~WindowContext() = default;
  // Sends one backend event with its single JSON payload to every listening page.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

using WindowContextPtr = std::shared_ptr<WindowContext>;

}  // namespace quorvel
