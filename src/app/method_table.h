// The bridge's one method table: facade name -> handler, all of one shape. The HTTP layer
// (server/ui_server.h) checks the request and then only calls dispatch(); tests call it
// directly, without a socket.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge_codec.h"

namespace quorvel::app {

class App;

// Anything that answers bridge calls (the method table; fakes in tests).
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // args must be a JSON array. 404 for an unknown name, 400 for wrong arity or types.
  virtual CallOutcome dispatch(std::string_view method, const nlohmann::json& args) = 0;
  // The same answer for the wire: results with a direct writer (spot lists) come back as
  // text, written without building a JSON object per record.
  virtual CallOutcome dispatchWire(std::string_view method, const nlohmann::json& args) {
    return dispatch(method, args);
  }
};

struct MethodEntry {
  std::string name;
  std::vector<std::string> params;  // type names of the positional arguments
  // Decodes args (arity already checked) and calls the facade.
  CallOutcome (*call)(App& app, std::string_view name, const nlohmann::json& args);
  // The same, answering as dispatchWire does.
  CallOutcome (*callWire)(App& app, std::string_view name, const nlohmann::json& args);
  // Decodes args only: nullopt when they fit, else the 400 message.
  std::optional<std::string> (*check)(std::string_view name, const nlohmann::json& args);
};

class MethodTable final : public Dispatcher {
 public:
  explicit MethodTable(App& app);

  CallOutcome dispatch(std::string_view method, const nlohmann::json& args) override;
  CallOutcome dispatchWire(std::string_view method, const nlohmann::json& args) override;
  // Parses a /bridge/call body {"method": NAME, "args": [...]} and dispatches it.
  CallOutcome dispatchBody(std::string_view body);

  const std::vector<MethodEntry>& entries() const { return entries_; }
  const MethodEntry* find(std::string_view name) const;

 private:
  CallOutcome run(std::string_view method, const nlohmann::json& args, bool wire);

  App& app_;
  std::vector<MethodEntry> entries_;
  std::unordered_map<std::string_view, size_t> index_;
};

// Parses a /bridge/call body and dispatches it to any dispatcher (wire: as dispatchWire).
CallOutcome dispatchBody(Dispatcher& d, std::string_view body, bool wire = false);

}  // namespace quorvel::app
