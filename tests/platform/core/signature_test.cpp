/*
 * Signs and verifies files with key pairs made on the spot, and checks the hash and the choice of
 * the public key. verifyFile separates a verdict about the file, returned as a Class, from an
 * error that prevents a verdict. The key tests change an environment variable that the whole
 * process shares, so they have to clear it again.
 */
#include "platform/core/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_env.h"
#include "util/base64.h"

namespace quorvel::signature {
namespace {

TEST(SignatureTest, ClassifiesValidAlteredUnsignedAndForeignKey) {
  testing::TempDir dir;
  auto kp = generateKeyPair();
  auto other = generateKeyPair();
  ASSERT_TRUE(kp && other);
  std::string program = "#!/bin/sh\necho neu\n" + std::string(100000, 'x');
  auto sig = signBase64(program, kp->privateKey);
  ASSERT_TRUE(sig) << sig.error().message;
  auto file = dir.path() / "prog";
  testing::writeFile(file, program);
  std::string altered = program;
  // One byte in the middle changes and the length stays the same, so only a check over the whole
  // content notices it.
  altered[50000] = 'y';
  testing::writeFile(dir.path() / "altered", altered);
  testing::writeFile(dir.path() / "empty", "");

  struct Case {
    std::filesystem::path path;
    std::string sig;
    std::string key;
    Class cls;
  };
  // A foreign key, text that is not base64 and a well-formed but wrong signature all count as
  // Modified, not as errors.
  for (const auto& c : std::vector<Case>{{file, *sig, kp->publicKey, Class::Valid},
                                         {dir.path() / "altered", *sig, kp->publicKey, Class::Modified},
                                         {file, *sig, other->publicKey, Class::Modified},
                                         {file, "", kp->publicKey, Class::Unsigned},
                                         {file, "kein base64!", kp->publicKey, Class::Modified},
                                         {file, base64::encode(std::string(64, 'a')), kp->publicKey, Class::Modified},
                                         {dir.path() / "empty", *sig, kp->publicKey, Class::Modified}}) {
    auto got = verifyFile(c.path, c.sig, c.key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.cls) << c.path << " " << c.sig;
  }
  // A file that cannot be read or a key of the wrong length gives no verdict at all.
  EXPECT_FALSE(verifyFile(dir.path() / "missing", *sig, kp->publicKey));
  EXPECT_FALSE(verifyFile(file, *sig, "short"));
  EXPECT_EQ(label(Class::Modified), "verändert");
}

TEST(SignatureTest, Sha256InBlocksMatchesTheKnownDigest) {
  Sha256 h;
  // Feeding "a" and then "bc" must give the digest of "abc", however the data is split.
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256().hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SignatureTest, TrustedKeyFromEnvironmentOrBuiltIn) {
  unsetenv("QUORVEL_UPDATE_PUBKEY");
  auto builtIn = trustedPublicKey();
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->size(), 32u);
  auto kp = generateKeyPair();
  setenv("QUORVEL_UPDATE_PUBKEY", base64::encode(kp->publicKey).c_str(), 1);
  EXPECT_EQ(trustedPublicKey(), kp->publicKey);
  setenv("QUORVEL_UPDATE_PUBKEY", "AAAA", 1);
  // A bad value in the variable is an error and does not fall back to the built-in key.
  EXPECT_FALSE(trustedPublicKey());
  unsetenv("QUORVEL_UPDATE_PUBKEY");
}

}  // namespace
}  // namespace quorvel::signature
