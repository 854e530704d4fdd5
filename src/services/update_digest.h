// SHA-256 of a download on a thread of its own, so hashing overlaps receiving instead of
// following it. Blocks are copied into a fixed pool of buffers (kBuffers × kBufferBytes),
// so memory stays flat however large the file is; when every buffer waits to be hashed,
// feed() waits too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/signature.h"

namespace quorvel::update {

class BackgroundSha256 {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kBuffers = 4;

  BackgroundSha256();
  ~BackgroundSha256();  // stops the thread; an unfinished digest is dropped
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Hashes these bytes after the ones fed before. Called by one thread.
  void feed(std::string_view data);
  // Waits until every byte fed is hashed; 64 lower-case hex digits. Called once.
  std::string finish();

 private:
  void run();
  void handOver();  // queues current_ (mu_ not held by the caller)

  std::mutex mu_;  // guards queue_, spare_, closing_
  std::condition_variable cv_;
  std::deque<std::string> queue_;   // filled buffers, oldest first
  std::vector<std::string> spare_;  // empty buffers to fill
  bool closing_ = false;
  std::string current_;  // being filled by feed(); only the feeding thread touches it
  signature::Sha256 digest_;  // only the worker touches it until finish() joined it
  std::thread worker_;
};

}  // namespace quorvel::update
