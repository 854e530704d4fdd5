// Encryption and decryption inside a batch (one keyed context for many values) must give what
// single calls give: the same texts, the same failures, and no effect on other keys.
#include "db/crypto.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

crypto::KeyState keyed(char fill) { return crypto::KeyState{std::string(32, fill), true}; }

std::string seal(const std::string& text, const crypto::KeyState& k) {
  auto v = crypto::encryptValueWith(text, k);
  EXPECT_TRUE(v) << v.error().message;
  return v.value_or("");
}

// The same sealed text with one byte of the ciphertext flipped (its Base64 stays valid).
std::string tampered(std::string sealed) {
  char& c = sealed[crypto::kEncPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  return sealed;
}

TEST(CipherBatchTest, GivesWhatSingleDecryptionsGive) {
  const auto a = keyed('a');
  const auto b = keyed('b');
  const std::vector<std::string> texts = {"", "Zeche Nord", std::string(5000, 'x'), "Ümlaut 🏭", "51.43"};
  std::vector<std::string> sealedA, sealedB;
  for (const auto& t : texts) {
    sealedA.push_back(seal(t, a));
    sealedB.push_back(seal(t, b));
  }
  crypto::CipherBatch batch(a);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(crypto::decryptValueWith(sealedA[i], a).value_or("?"), texts[i]);
      // another key inside the batch goes its own way
      EXPECT_EQ(crypto::decryptValueWith(sealedB[i], b).value_or("?"), texts[i]);
      // a value sealed under b read with a fails, and the batch goes on
      auto wrong = crypto::decryptValueWith(sealedB[i], a);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().message, "decryption failed: cipher: message authentication failed");
      auto broken = crypto::decryptValueWith(tampered(sealedA[i]), a);
      ASSERT_FALSE(broken);
      EXPECT_EQ(broken.error().message, "decryption failed: cipher: message authentication failed");
    }
  }
  {
    crypto::CipherBatch inner(b);
    EXPECT_EQ(crypto::decryptValueWith(sealedB[1], b).value_or("?"), texts[1]);
    EXPECT_EQ(crypto::decryptValueWith(sealedA[1], a).value_or("?"), texts[1]);
  }
  EXPECT_EQ(crypto::decryptValueWith(sealedA[3], a).value_or("?"), texts[3]);
}

TEST(CipherBatchTest, SealsWithAFreshNonceEachTimeAndReadsBackOutsideIt) {
  const auto a = keyed('a');
  const auto b = keyed('b');
  const std::vector<std::string> texts = {"", "Zeche Nord", std::string(5000, 'x'), "Ümlaut 🏭", "Zeche Nord"};
  std::vector<std::string> sealed, sealedB;
  {
    crypto::CipherBatch batch(a);
    for (const auto& t : texts) {
      sealed.push_back(crypto::encryptValueWith(t, a).value());
      // decrypting and sealing under another key in between leave the batch's contexts as they were
      ASSERT_EQ(crypto::decryptValueWith(sealed.back(), a).value_or("?"), t);
      sealedB.push_back(crypto::encryptValueWith(t, b).value());
    }
  }
  EXPECT_NE(sealed[1], sealed[4]);  // same text, another nonce
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(crypto::decryptValueWith(sealed[i], a).value_or("?"), texts[i]);
    EXPECT_EQ(crypto::decryptValueWith(sealedB[i], b).value_or("?"), texts[i]);
  }
}

TEST(CipherBatchTest, LockedKeyStillRefusesSealedValues) {
  crypto::KeyState locked;
  crypto::CipherBatch batch(locked);
  auto r = crypto::decryptValueWith(seal("geheim", keyed('c')), locked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is locked (no encryption key in memory)");
  EXPECT_EQ(crypto::decryptValueWith("plain", locked).value_or("?"), "plain");
}

}  // namespace
}  // namespace quorvel::testing
