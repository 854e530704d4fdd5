/*
 * Hashes a byte stream on a worker thread by circulating a fixed set of buffers. feed() fills
 * current_, handOver() queues it and takes a spare, and run() hashes the oldest block and returns
 * its buffer. Both sides wait on one condition variable with their own predicates.
 */
#include "services/update_digest.h"

namespace quorvel::update {

BackgroundSha256::BackgroundSha256() {
  // One buffer fewer than kBuffers, because current_ is the fourth.
  spare_.resize(kBuffers - 1);
  for (auto& b : spare_) b.reserve(kBufferBytes);
  current_.reserve(kBufferBytes);
  worker_ = std::thread([this] { run(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundSha256::feed(std::string_view data) {
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kBufferBytes - current_.size());
    current_.append(data.data(), n);
    data.remove_prefix(n);
    if (current_.size() == kBufferBytes) handOver();
  }
}

void BackgroundSha256::handOver() {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(current_));
  cv_.notify_all();
  cv_.wait(lock, [this] { return !spare_.empty(); });
  current_ = std::move(spare_.back());
  spare_.pop_back();
  current_.clear();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing and nothing left
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    // Hashing runs unlocked, so the feeding thread can queue blocks meanwhile.
    lock.unlock();
    digest_.update(block);
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
    cv_.notify_all();
  }
}

std::string BackgroundSha256::finish() {
  if (!current_.empty()) {
    std::lock_guard lock(mu_);
    // The partly filled last buffer must be queued before closing_ is set, since the worker leaves
    // once it sees closing_ with an empty queue.
    queue_.push_back(std::move(current_));
  }
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
  return digest_.hexDigest();
}

}  // namespace quorvel::update
