/*
 * Keeps a core of threads and adds or ends extra ones with the load. enqueue() queues a job and
 * wakes or starts a worker. A worker that ends cannot join itself, so it leaves its list slot in
 * finished_ for a later enqueue() or shutdown() to join.
 */
#include "server/elastic_pool.h"

namespace quorvel::server {

ElasticPool::ElasticPool(std::size_t coreThreads, std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : core_(coreThreads == 0 ? 1 : coreThreads),
      max_(maxThreads < core_ ? core_ : maxThreads),
      idleExit_(idleExit) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < core_; ++i) startThread();
}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::startThread() {
  // The slot must exist before the thread that receives it; list iterators stay valid when other
  // entries are erased.
  threads_.emplace_back();
  Slot slot = std::prev(threads_.end());
  ++live_;
  *slot = std::thread([this, slot] { work(slot); });
}

void ElasticPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  joinFinished(lock);
  jobs_.push_back(std::move(fn));
  // A notified worker counts as idle until it wakes, so the queue length is compared: with two
  // jobs and one idle thread, another starts.
  if (jobs_.size() > idle_ && live_ < max_) {
    startThread();
  } else {
    cv_.notify_one();
  }
}

void ElasticPool::work(Slot self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idleExit_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woke && live_ > core_) break;  // an extra thread without work for a while
    if (jobs_.empty()) {
      // Reached only with an empty queue, so jobs already queued still run after shutdown begins.
      if (stopping_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job captured goes before the lock is taken again
    lock.lock();
  }
  --live_;
  finished_.push_back(self);
  cv_.notify_all();
}

void ElasticPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (Slot s : finished_) {
    done.push_back(std::move(*s));
    threads_.erase(s);
  }
  finished_.clear();
  lock.unlock();
  // Joined without mu_, so other workers go on meanwhile.
  for (auto& t : done) t.join();
  lock.lock();
}

void ElasticPool::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return live_ == 0; });
  joinFinished(lock);
}

std::size_t ElasticPool::threadCount() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace quorvel::server
