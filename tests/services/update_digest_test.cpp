#include "services/update_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::update {
namespace {

std::string oneShot(const std::string& bytes) {
  signature::Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

// Buffer edges and a run longer than the whole pool, fed in pieces that never line up with
// a buffer: the thread must hash every byte once and in order.
TEST(BackgroundSha256Test, MatchesTheOneShotDigestAcrossBufferEdges) {
  constexpr std::size_t kBuf = BackgroundSha256::kBufferBytes;
  const std::vector<std::size_t> sizes = {0, 1, kBuf - 1, kBuf, kBuf + 1, kBuf * BackgroundSha256::kBuffers * 3 + 7};
  const std::vector<std::size_t> pieces = {1, 4093, 65536, 262144, 3 * kBuf};
  std::string bytes;
  for (std::size_t size : sizes) {
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t piece : pieces) {
      if (piece == 1 && size > kBuf * 2) continue;  // byte by byte only where it is quick
      BackgroundSha256 h;
      for (std::size_t at = 0; at < size; at += piece) h.feed(std::string_view(bytes).substr(at, piece));
      EXPECT_EQ(h.finish(), oneShot(bytes)) << "size " << size << ", pieces of " << piece;
    }
  }
}

TEST(BackgroundSha256Test, DroppedUnfinishedEndsItsThread) {
  BackgroundSha256 h;
  h.feed(std::string(BackgroundSha256::kBufferBytes * 2 + 5, 'x'));
  // Leaving the scope without finish() must neither hang nor crash.
}

}  // namespace
}  // namespace quorvel::update
