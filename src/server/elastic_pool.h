// The UI server's threads. cpp-httplib serves a connection on one task from first byte to
// close, so every open event stream, every call waiting for a dialog and every idle or
// half-sent connection holds a thread. A fixed pool lets 64 such connections freeze every
// bridge call; this pool instead starts a thread whenever a connection arrives and none is
// free, up to `maxThreads`, and lets the extra threads end after `idleExit` without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quorvel::server {

class ElasticPool final : public httplib::TaskQueue {
 public:
  ElasticPool(std::size_t coreThreads, std::size_t maxThreads, std::chrono::milliseconds idleExit);
  ~ElasticPool() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends and joins every thread.
  void shutdown() override;

  std::size_t threadCount();

 private:
  using Slot = std::list<std::thread>::iterator;
  void work(Slot self);
  void startThread();         // mu_ held
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::size_t core_;
  const std::size_t max_;
  const std::chrono::milliseconds idleExit_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<Slot> finished_;  // threads that ended on idle, to be joined
  std::size_t live_ = 0;        // threads not yet finished
  std::size_t idle_ = 0;        // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace quorvel::server
