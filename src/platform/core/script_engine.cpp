#include "platform/core/script_engine.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "duktape.h"
#include "logger/logger.h"

namespace quorvel::script {

using Clock = std::chrono::steady_clock;

struct Engine::State {
  duk_context* ctx = nullptr;
  EngineOptions options;

  // Allocation accounting (the heap's own thread only; atomic for memoryInUse readers).
  std::atomic<std::size_t> used{0};

  // Entry lock and the deadline of the outermost entry (Clock ticks; max: none).
  std::recursive_timed_mutex mu;
  int depth = 0;
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
  bool timedOut = false;
  bool capHit = false;  // an allocation was refused for the cap during the current entry

  std::deque<Native> natives;  // index = the trampoline's magic
  FunctionId nextFunction = 1;
};

}  // namespace quorvel::script

// Called by the interpreter every few thousand instructions (configured in the build).
duk_bool_t quorvel_duk_exec_timeout(void* udata) {
  auto* st = static_cast<quorvel::script::Engine::State*>(udata);
  if (!st) return 0;
  auto now = quorvel::script::Clock::now().time_since_epoch().count();
  if (now < st->deadline.load(std::memory_order_relaxed)) return 0;
  st->timedOut = true;
  return 1;
}

namespace quorvel::script {

struct NativeCallAccess {
  static NativeCall make(duk_context* ctx) { return NativeCall(ctx); }
};

namespace {

// Every block carries its size in front so that realloc and free can keep the count.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};

// Past the deadline every allocation fails. The interpreter checks the time only every
// few hundred thousand instructions, and near the memory cap each instruction may run a
// full collection (every failed allocation does), so a script filling its heap would
// otherwise run far past its limit inside the collector.
bool pastDeadline(Engine::State* st) {
  if (Clock::now().time_since_epoch().count() < st->deadline.load(std::memory_order_relaxed)) return false;
  st->timedOut = true;
  return true;
}

void* dukAlloc(void* udata, duk_size_t size) {
  auto* st = static_cast<Engine::State*>(udata);
  if (st->used.load(std::memory_order_relaxed) + size > st->options.memoryCap) {
    st->capHit = true;
    return nullptr;
  }
  if (pastDeadline(st)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->size = size;
  st->used.fetch_add(size, std::memory_order_relaxed);
  return h + 1;
}

void dukFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* st = static_cast<Engine::State*>(udata);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  st->used.fetch_sub(h->size, std::memory_order_relaxed);
  std::free(h);
}

void* dukRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return dukAlloc(udata, size);
  if (size == 0) {
    dukFree(udata, ptr);
    return nullptr;
  }
  auto* st = static_cast<Engine::State*>(udata);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  std::size_t old = h->size;
  if (size > old && st->used.load(std::memory_order_relaxed) - old + size > st->options.memoryCap) {
    st->capHit = true;
    return nullptr;  // the old block stays valid; the interpreter collects and retries
  }
  if (size > old && pastDeadline(st)) return nullptr;
  auto* nh = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
  if (!nh) return nullptr;
  nh->size = size;
  if (size > old) {
    st->used.fetch_add(size - old, std::memory_order_relaxed);
  } else {
    st->used.fetch_sub(old - size, std::memory_order_relaxed);
  }
  return nh + 1;
}

// Only reached on an error outside every protected call, which this file never makes;
// continuing would corrupt the heap.
void dukFatal(void*, const char* msg) {
  log::fatal("[PluginService] script engine fatal error", {{"err", msg ? msg : "unknown"}});
  std::abort();
}

Engine::State* stateOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<Engine::State*>(funcs.udata);
}

constexpr int kMaxJsonDepth = 256;

void pushJson(duk_context* ctx, const nlohmann::json& v, int depth = 0) {
  duk_require_stack(ctx, 4);
  if (depth > kMaxJsonDepth) {
    duk_push_undefined(ctx);
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      duk_push_null(ctx);
      break;
    case nlohmann::json::value_t::boolean:
      duk_push_boolean(ctx, v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      duk_push_number(ctx, static_cast<double>(v.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      duk_push_number(ctx, static_cast<double>(v.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      duk_push_number(ctx, v.get<double>());
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      duk_push_lstring(ctx, s.data(), s.size());
      break;
    }
    case nlohmann::json::value_t::array: {
      duk_idx_t arr = duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const auto& item : v) {
        pushJson(ctx, item, depth + 1);
        duk_put_prop_index(ctx, arr, i++);
      }
      break;
    }
    case nlohmann::json::value_t::object: {
      duk_idx_t obj = duk_push_object(ctx);
      for (const auto& [key, item] : v.items()) {
        pushJson(ctx, item, depth + 1);
        duk_put_prop_lstring(ctx, obj, key.data(), key.size());
      }
      break;
    }
    default:
      duk_push_undefined(ctx);
  }
}

// The JSON form of the value at idx (the interpreter's JSON.stringify, so getters and
// toJSON run and cycles throw); discarded when it has none (a function, undefined).
nlohmann::json toJson(duk_context* ctx, duk_idx_t idx) {
  duk_dup(ctx, idx);
  duk_json_encode(ctx, -1);
  nlohmann::json out(nlohmann::json::value_t::discarded);
  if (duk_is_string(ctx, -1)) {
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, -1, &len);
    out = nlohmann::json::parse(std::string_view(s, len), nullptr, false);
  }
  duk_pop(ctx);
  return out;
}

// The text of the value on top of the stack, never throwing.
std::string safeText(duk_context* ctx) {
  duk_size_t len = 0;
  const char* s = duk_safe_to_lstring(ctx, -1, &len);
  return s ? std::string(s, len) : std::string("Error");
}

duk_ret_t trampoline(duk_context* ctx) {
  Engine::State* st = stateOf(ctx);
  auto index = static_cast<std::size_t>(duk_get_current_magic(ctx));
  std::optional<nlohmann::json> out;
  std::string failure;
  bool failed = false;
  {
    NativeCall call = NativeCallAccess::make(ctx);
    try {
      out = st->natives.at(index)(call);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
  }
  if (failed) {
    (void)duk_error(ctx, DUK_ERR_ERROR, "%s", failure.c_str());
  }
  if (!out) return 0;
  if (out->is_discarded()) return 0;
  pushJson(ctx, *out);
  return 1;
}

// The outermost entry sets the deadline; nested entries (a native calling back) keep it.
class Entry {
 public:
  explicit Entry(Engine::State& st) : st_(st) {
    locked_ = st_.mu.try_lock_for(st_.options.runLimit * 3 + std::chrono::seconds(5));
    if (!locked_) return;
    if (st_.depth++ == 0) {
      st_.timedOut = false;
      st_.capHit = false;
      st_.deadline.store((Clock::now() + st_.options.runLimit).time_since_epoch().count(),
                         std::memory_order_relaxed);
    }
  }
  ~Entry() {
    if (!locked_) return;
    if (--st_.depth == 0) {
      st_.deadline.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
    }
    st_.mu.unlock();
  }
  bool locked() const { return locked_; }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  Engine::State& st_;
  bool locked_ = false;
};

// What a failed protected call left on the stack, as an error (the value is popped).
Error takeError(Engine::State& st) {
  std::string text = safeText(st.ctx);
  duk_pop(st.ctx);
  if (st.timedOut) {
    return Error(fmt::format("execution timeout: script ran longer than {} ms ({})",
                             st.options.runLimit.count(), text));
  }
  // With the heap full even the error's text may not be made ("Error" is the fallback).
  if (st.capHit && (text == "Error" || text.find("alloc failed") != std::string::npos)) {
    return Error(fmt::format("memory limit: script heap reached {} MiB ({})", st.options.memoryCap >> 20, text));
  }
  return Error(std::move(text));
}

struct RunInput {
  std::string_view source;
  const std::string* fileName;
};

duk_ret_t runProtected(duk_context* ctx, void* udata) {
  auto* in = static_cast<RunInput*>(udata);
  duk_push_lstring(ctx, in->source.data(), in->source.size());
  duk_push_lstring(ctx, in->fileName->data(), in->fileName->size());
  duk_compile(ctx, 0);
  duk_call(ctx, 0);
  duk_pop(ctx);
  return 0;
}

struct CallInput {
  FunctionId fn;
  const nlohmann::json* arg;
  duk_idx_t argIndex;  // callArg: the stack index of the callable; -1: a kept function
};

duk_ret_t callProtected(duk_context* ctx, void* udata) {
  auto* in = static_cast<CallInput*>(udata);
  if (in->argIndex >= 0) {
    duk_dup(ctx, in->argIndex);
  } else {
    duk_push_global_stash(ctx);
    duk_get_prop_index(ctx, -1, in->fn);
    duk_remove(ctx, -2);
  }
  pushJson(ctx, *in->arg);
  duk_call(ctx, 1);
  duk_pop(ctx);
  return 0;
}

struct DefineInput {
  const std::string* name;
  std::vector<std::pair<std::string, int>> methods;  // name, magic; empty name: a function
  int magic = -1;
};

duk_ret_t defineProtected(duk_context* ctx, void* udata) {
  auto* in = static_cast<DefineInput*>(udata);
  if (in->magic >= 0) {
    duk_push_c_function(ctx, trampoline, DUK_VARARGS);
    duk_set_magic(ctx, -1, in->magic);
  } else {
    duk_push_object(ctx);
    for (const auto& [name, magic] : in->methods) {
      duk_push_c_function(ctx, trampoline, DUK_VARARGS);
      duk_set_magic(ctx, -1, magic);
      duk_put_prop_lstring(ctx, -2, name.data(), name.size());
    }
  }
  duk_put_global_lstring(ctx, in->name->data(), in->name->size());
  return 0;
}

}  // namespace

// ---- NativeCall ----

namespace {
duk_context* C(void* p) { return static_cast<duk_context*>(p); }
}  // namespace

std::size_t NativeCall::size() const { return static_cast<std::size_t>(duk_get_top(C(ctx_))); }

std::string NativeCall::text(std::size_t i) const {
  duk_context* ctx = C(ctx_);
  if (i >= size()) return "undefined";
  duk_dup(ctx, static_cast<duk_idx_t>(i));
  duk_size_t len = 0;
  const char* s = duk_to_lstring(ctx, -1, &len);
  std::string out(s, len);
  duk_pop(ctx);
  return out;
}

std::optional<nlohmann::json> NativeCall::map(std::size_t i) const {
  duk_context* ctx = C(ctx_);
  if (i >= size()) return std::nullopt;
  auto idx = static_cast<duk_idx_t>(i);
  if (!duk_is_object(ctx, idx) || duk_is_array(ctx, idx) || duk_is_function(ctx, idx)) return std::nullopt;
  auto j = toJson(ctx, idx);
  if (!j.is_object()) return std::nullopt;
  return j;
}

bool NativeCall::isCallable(std::size_t i) const {
  return i < size() && duk_is_callable(C(ctx_), static_cast<duk_idx_t>(i));
}

std::optional<FunctionId> NativeCall::keep(std::size_t i) {
  if (!isCallable(i)) return std::nullopt;
  duk_context* ctx = C(ctx_);
  Engine::State* st = stateOf(ctx);
  FunctionId id = st->nextFunction++;
  duk_push_global_stash(ctx);
  duk_dup(ctx, static_cast<duk_idx_t>(i));
  duk_put_prop_index(ctx, -2, id);
  duk_pop(ctx);
  return id;
}

Status NativeCall::callArg(std::size_t i, const nlohmann::json& arg) {
  if (!isCallable(i)) return fail("not callable");
  duk_context* ctx = C(ctx_);
  Engine::State* st = stateOf(ctx);
  CallInput in{0, &arg, static_cast<duk_idx_t>(i)};
  duk_require_stack(ctx, 2);
  if (duk_safe_call(ctx, callProtected, &in, 0, 1) != DUK_EXEC_SUCCESS) return std::unexpected(takeError(*st));
  duk_pop(ctx);
  return {};
}

std::chrono::steady_clock::time_point NativeCall::deadline() const {
  Engine::State* st = stateOf(C(ctx_));
  return Clock::time_point(Clock::duration(st->deadline.load(std::memory_order_relaxed)));
}

// ---- Engine ----

Result<std::shared_ptr<Engine>> Engine::create(EngineOptions options) {
  auto st = std::make_unique<State>();
  st->options = options;
  st->ctx = duk_create_heap(dukAlloc, dukRealloc, dukFree, st.get(), dukFatal);
  if (!st->ctx) return fail("script engine could not be created");
  return std::shared_ptr<Engine>(new Engine(std::move(st)));
}

Engine::Engine(std::unique_ptr<State> state) : st_(std::move(state)) {}

Engine::~Engine() {
  if (!st_ || !st_->ctx) return;
  // Whoever drops the last reference may do so while another thread still waits to
  // enter; the owners keep the engine alive for their calls, so this lock is free.
  std::lock_guard lock(st_->mu);
  duk_destroy_heap(st_->ctx);
  st_->ctx = nullptr;
}

Status Engine::defineFunction(const std::string& name, Native fn) {
  Entry entry(*st_);
  if (!entry.locked()) return fail("script engine busy");
  st_->natives.push_back(std::move(fn));
  DefineInput in{&name, {}, static_cast<int>(st_->natives.size() - 1)};
  if (duk_safe_call(st_->ctx, defineProtected, &in, 0, 1) != DUK_EXEC_SUCCESS) {
    return std::unexpected(takeError(*st_));
  }
  duk_pop(st_->ctx);
  return {};
}

Status Engine::defineObject(const std::string& name, std::vector<std::pair<std::string, Native>> methods) {
  Entry entry(*st_);
  if (!entry.locked()) return fail("script engine busy");
  DefineInput in{&name, {}, -1};
  for (auto& [method, fn] : methods) {
    st_->natives.push_back(std::move(fn));
    in.methods.emplace_back(method, static_cast<int>(st_->natives.size() - 1));
  }
  if (duk_safe_call(st_->ctx, defineProtected, &in, 0, 1) != DUK_EXEC_SUCCESS) {
    return std::unexpected(takeError(*st_));
  }
  duk_pop(st_->ctx);
  return {};
}

Status Engine::run(std::string_view source, const std::string& fileName) {
  Entry entry(*st_);
  if (!entry.locked()) return fail("script engine busy");
  RunInput in{source, &fileName};
  if (duk_safe_call(st_->ctx, runProtected, &in, 0, 1) != DUK_EXEC_SUCCESS) {
    return std::unexpected(takeError(*st_));
  }
  duk_pop(st_->ctx);
  return {};
}

Status Engine::call(FunctionId fn, const nlohmann::json& arg) {
  Entry entry(*st_);
  if (!entry.locked()) return fail("script engine busy");
  CallInput in{fn, &arg, -1};
  if (duk_safe_call(st_->ctx, callProtected, &in, 0, 1) != DUK_EXEC_SUCCESS) {
    return std::unexpected(takeError(*st_));
  }
  duk_pop(st_->ctx);
  return {};
}

std::size_t Engine::memoryInUse() const { return st_->used.load(std::memory_order_relaxed); }

}  // namespace quorvel::script
