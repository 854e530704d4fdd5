// Ed25519 signatures of program files, over OpenSSL. Nothing outside signature.cpp sees
// an OpenSSL type.
//
// A release carries the Base64 signature of its program file; the build trusts one public
// key (Base64 of the raw 32 bytes): QUORVEL_UPDATE_PUBKEY when set, else the built-in one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::signature {

enum class Class {
  Valid,     // "gültig"
  Modified,  // "verändert": a signature that does not verify for this file and key
  Unsigned,  // "nicht signiert"
};

std::string_view label(Class c);

// The raw 32-byte public key this build trusts, or why it is unusable.
Result<std::string> trustedPublicKey();

// Classifies the file against a Base64 signature (empty: unsigned). The file is mapped,
// not read into memory, since pure Ed25519 needs the whole message at once. Errors: the
// file cannot be read, the key is not 32 bytes.
Result<Class> verifyFile(const std::filesystem::path& file, std::string_view signatureBase64,
                         std::string_view publicKeyRaw);

// SHA-256 fed block by block, for files too large to hold.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view block);
  // 64 lower-case hex digits; the digest cannot be fed afterwards.
  std::string hexDigest();

 private:
  struct State;
  State* state_;
};

// For tests and the release tool: a fresh key pair as raw 32-byte private and public keys,
// and the Base64 signature of bytes under a raw private key.
struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};
Result<KeyPair> generateKeyPair();
Result<std::string> signBase64(std::string_view bytes, std::string_view privateKeyRaw);

}  // namespace quorvel::signature
