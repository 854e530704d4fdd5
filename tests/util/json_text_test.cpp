// The hand-written JSON texts must be the writer's byte for byte, and refuse what the
// writer refuses; the word-at-a-time scan makes the position of a special byte matter.
#include "util/json_text.h"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

// The writer's text, or nullopt when it refuses the bytes as UTF-8.
std::optional<std::string> writers(const std::string& v) {
  try {
    return nlohmann::json(v).dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

void expectSameAsWriter(const std::string& v) {
  std::string out = "prefix";
  bool ok = jsonutil::appendString(out, v);
  auto want = writers(v);
  if (!want) {
    EXPECT_FALSE(ok) << testing::PrintToString(v);
    EXPECT_EQ(out, "prefix") << "a refused text leaves nothing behind";
    return;
  }
  ASSERT_TRUE(ok) << testing::PrintToString(v);
  EXPECT_EQ(out, "prefix" + *want) << testing::PrintToString(v);
}

TEST(JsonTextTest, SpecialBytesAtEveryPositionOfAWord) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "ä", "€", "𝄞",
                                  "\xc3",        // cut two-byte sequence
                                  "\x80",        // lone continuation
                                  "\xc0\x80",    // overlong
                                  "\xed\xa0\x80",  // surrogate
                                  "\xf4\x90\x80\x80",  // past U+10FFFF
                                  "\xe2\x82"};   // cut three-byte sequence
  for (const auto& special : specials) {
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        expectSameAsWriter(std::string(before, 'a') + special + std::string(after, 'z'));
      }
    }
  }
  expectSameAsWriter("");
}

TEST(JsonTextTest, RandomTextsMatchTheWriter) {
  std::mt19937 rng(11);
  // Mostly plain text with some of every kind of byte, so words are both plain and not.
  const std::string alphabet = "abcdefgh XYZ0123456789.,;-\"\\\n\t\x01\x7f";
  const std::string multi[] = {"ä", "ß", "€", "𝄞", "\xc3", "\x9f", "\xe2\x82"};
  for (int round = 0; round < 3000; ++round) {
    std::string v;
    size_t len = rng() % 64;
    while (v.size() < len) {
      unsigned pick = rng() % 100;
      if (pick < 90) v += alphabet[rng() % 16];
      else if (pick < 96) v += alphabet[rng() % alphabet.size()];
      else v += multi[rng() % (round % 2 ? 4 : 7)];
    }
    expectSameAsWriter(v);
  }
}

}  // namespace
}  // namespace quorvel
