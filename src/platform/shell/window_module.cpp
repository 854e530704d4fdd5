/*
 * Finds the window module beside the running program, loads it once and hands out its function
 * table.
 */
#include "platform/shell/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace quorvel::shell {

Result<const WindowModule*> loadWindowModule() {
  static std::mutex mu;
  static const WindowModule* loaded = nullptr;
  std::lock_guard lock(mu);
  // Set only after a load succeeds, so a failed one is tried again on the next call.
  if (loaded) return loaded;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("cannot find the program's folder: {}", ec.message());
  auto path = exe.parent_path() / kWindowModuleFile;
  // RTLD_NOW makes unresolved symbols fail here. The handle stays open because the table points
  // into the module.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return failf("cannot load the window shell: {}", dlerror());
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kWindowModuleEntry));
  if (!entry) return failf("cannot load the window shell: {} missing", kWindowModuleEntry);
  loaded = entry();
  return loaded;
}

}  // namespace quorvel::shell
