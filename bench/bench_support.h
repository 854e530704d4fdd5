// Small helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "db/crypto.h"

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The middle value; for an even count the mean of the two middle values.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Opens the catalogue with `key` (writes encrypt) or locks it (no key, plain writes).
inline void useKey(bool encrypted, const std::string& key) {
  if (encrypted) {
    crypto::setEncryptionKey(key);
    crypto::setEncryptionEnabled(true);
  } else {
    crypto::clearEncryptionKey();
    crypto::setEncryptionEnabled(false);
  }
}

}  // namespace quorvel::bench
