// Work split over the cores for the few long, CPU-bound jobs (a catalogue's list).
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>

namespace quorvel::threads {

inline size_t cores() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// fn(args...) on a thread of its own; when none can be started it runs once the future is
// waited for, so the caller's result is the same either way.
template <class F, class... A>
auto beside(const F& fn, const A&... args) {
  try {
    return std::async(std::launch::async, fn, args...);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fn, args...);
  }
}

}  // namespace quorvel::threads
