// The embedded script engine for plug-ins, behind our own types (no Duktape type leaves
// script_engine.cpp). One Engine is one independent interpreter heap.
//
// Limits, both per engine:
//   - memory: every allocation of the heap is counted; one that would take it past
//     memoryCap fails inside the script (a RangeError the script may catch), never in the
//     process.
//   - time: a top-level run or a call from the host (a hook callback) that runs longer than
//     runLimit is interrupted with an error, as if the script had thrown. The limit covers
//     the whole entry, time spent in native functions included (they cannot be interrupted,
//     so such a function should bound its own waits by deadline()).
//
// Concurrency: every entry (run, call, define*) takes the engine's lock, so one engine runs
// one thing at a time. Native functions that call back into the same engine (a callback
// argument) do so on the same thread under the lock already held; entries from other
// threads wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::script {

inline constexpr std::size_t kDefaultMemoryCap = 64u << 20;
inline constexpr std::chrono::milliseconds kDefaultRunLimit{5000};

struct EngineOptions {
  std::size_t memoryCap = kDefaultMemoryCap;          // bytes of the heap's allocations
  std::chrono::milliseconds runLimit = kDefaultRunLimit;  // per top-level run or host call
};

// A script function the engine keeps for later calls (a registered hook); valid for the
// life of its engine.
using FunctionId = std::uint32_t;

class Engine;

// The arguments of one native call; valid only during that call. Missing arguments read
// as undefined.
class NativeCall {
 public:
  std::size_t size() const;
  // The ordinary conversion to text ("undefined" for a missing argument). A throwing
  // toString throws into the script.
  std::string text(std::size_t i) const;
  // The JSON form of an object argument (not an array or function); nullopt otherwise.
  std::optional<nlohmann::json> map(std::size_t i) const;
  bool isCallable(std::size_t i) const;
  // Keeps a callable argument for Engine::call; nullopt when it is not callable.
  std::optional<FunctionId> keep(std::size_t i);
  // Calls a callable argument with `this` undefined and one argument; the error carries
  // the text of what it threw.
  Status callArg(std::size_t i, const nlohmann::json& arg);
  // When the current entry into the engine will be interrupted.
  std::chrono::steady_clock::time_point deadline() const;

 private:
  friend struct NativeCallAccess;
  explicit NativeCall(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // the interpreter's context during the call
};

// Returns the script value (nullopt: undefined). A thrown std::exception becomes a script
// Error with its message.
using Native = std::function<std::optional<nlohmann::json>(NativeCall&)>;

class Engine {
 public:
  struct State;

  // A fresh heap; fails only when the heap cannot be made.
  static Result<std::shared_ptr<Engine>> create(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status defineFunction(const std::string& name, Native fn);
  // A global plain object whose properties are the given functions.
  Status defineObject(const std::string& name, std::vector<std::pair<std::string, Native>> methods);

  // Compiles and runs a whole program; syntax errors, uncaught exceptions and time-outs
  // are errors with the text of what was thrown.
  Status run(std::string_view source, const std::string& fileName);

  // Calls a kept function with `this` undefined and one argument (its return value is
  // dropped).
  Status call(FunctionId fn, const nlohmann::json& arg);

  // Bytes the heap holds now.
  std::size_t memoryInUse() const;

 private:
  explicit Engine(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

}  // namespace quorvel::script
