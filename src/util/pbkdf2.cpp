#include "util/pbkdf2.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The one-block transform is the fast path; OpenSSL 3 keeps it, only marked as old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quorvel::pbkdf2 {
namespace {

void putBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

std::string hmacSha256(std::string_view password, std::string_view salt, unsigned iterations, size_t outLen) {
  // Each round is HMAC over the previous round's 32 bytes. The states after the keyed
  // inner and outer pads are the same every round, so they are computed once, and a round
  // becomes two block transforms of a block laid out once (digest, then fixed padding)
  // instead of two full HMAC computations with their set-up and finishing.
  unsigned char key[SHA256_CBLOCK] = {};
  if (password.size() > SHA256_CBLOCK) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  } else {
    std::memcpy(key, password.data(), password.size());
  }
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer;
  for (size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);

  // A round's message: the pad's block, then 32 bytes of digest and the padding of a
  // 96-byte message (768 bits).
  unsigned char block[SHA256_CBLOCK] = {};
  block[SHA256_DIGEST_LENGTH] = 0x80;
  block[SHA256_CBLOCK - 2] = 0x03;

  std::string out;
  out.reserve(outLen);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_CTX c;
  for (uint32_t index = 1; out.size() < outLen; ++index) {
    unsigned char counter[4];
    putBE32(counter, index);
    c = inner;
    SHA256_Update(&c, salt.data(), salt.size());
    SHA256_Update(&c, counter, sizeof counter);
    SHA256_Final(block, &c);
    c = outer;
    SHA256_Update(&c, block, SHA256_DIGEST_LENGTH);
    SHA256_Final(block, &c);
    std::memcpy(sum, block, sizeof sum);

    for (unsigned round = 1; round < iterations; ++round) {
      c = inner;
      SHA256_Transform(&c, block);
      for (int i = 0; i < 8; ++i) putBE32(block + 4 * i, c.h[i]);
      c = outer;
      SHA256_Transform(&c, block);
      for (int i = 0; i < 8; ++i) putBE32(block + 4 * i, c.h[i]);
      for (size_t i = 0; i < sizeof sum; ++i) sum[i] ^= block[i];
    }
    out.append(reinterpret_cast<const char*>(sum), std::min(sizeof sum, outLen - out.size()));
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(sum, sizeof sum);
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  return out;
}

}  // namespace quorvel::pbkdf2
