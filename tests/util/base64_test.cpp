// Base64 as the stored values use it: every length round-trips, and the fast path for
// whole quanta gives exactly what the careful path gives, errors included.
#include "util/base64.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Base64Test, EveryLengthRoundTrips) {
  std::mt19937 rng(3);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto back = base64::decode(base64::encode(bytes));
    ASSERT_TRUE(back) << n << ": " << back.error().message;
    EXPECT_EQ(*back, bytes) << n;
  }
}

TEST(Base64Test, DecodesOrRefusesLikeTheStrictReader) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with this position
    int errorAt;
  } cases[] = {
      {"", "", 0},
      {"QQ==", "A", 0},
      {"QUI=", "AB", 0},
      {"QUJD", "ABC", 0},
      {"QUJD\nREVG\r\n", "ABCDEF", 0},  // line breaks are skipped
      {"QUJDREVG*UJD", nullptr, 8},      // a foreign character in a later quantum
      {"QUJ*", nullptr, 3},
      {"Q===", nullptr, 1},
      {"QQ=A", nullptr, 3},
      {"QQ==QUJD", nullptr, 4},  // nothing may follow the padding
      {"QUJ", nullptr, 0},       // a quantum cut short
      {"=QUJ", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64::decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(c.errorAt));
    }
  }
}

}  // namespace
}  // namespace quorvel
