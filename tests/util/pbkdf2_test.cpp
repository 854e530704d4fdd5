// The derivation behind the lock: a different byte would lock the user out of their own
// catalogue, so it must give exactly what the standard's vectors and OpenSSL give, at every
// length where the block layout changes.
#include "util/pbkdf2.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>


namespace quorvel {
namespace {

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string reference(const std::string& password, const std::string& salt, int iterations, size_t outLen) {
  std::string out(outLen, '\0');
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                 reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                 iterations, EVP_sha256(), static_cast<int>(outLen),
                                 reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

TEST(Pbkdf2Test, GivesThePublishedVectors) {
  // RFC 7914 section 11.
  EXPECT_EQ(hexOf(pbkdf2::hmacSha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hexOf(pbkdf2::hmacSha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2Test, MatchesOpenSslAtEveryBlockBoundary) {
  // Passwords around the hash's block size (longer ones are hashed first), salts around
  // where the counter and padding spill into a second block, outputs of part, one and
  // several digests, and umlauts as the user types them.
  const std::string passwords[] = {"", "a", std::string(63, 'p'), std::string(64, 'p'), std::string(65, 'p'),
                                   std::string(200, 'q'), "Schlüssel-Größe-ß"};
  const std::string salts[] = {"", "s", std::string(51, 's'), std::string(52, 's'), std::string(55, 's'),
                               std::string(56, 's'), std::string(64, 's'), std::string(120, 's'),
                               "0123456789abcdef0123456789abcdefquorvel:lock:catalogue-key:v01"};
  for (const auto& password : passwords) {
    for (const auto& salt : salts) {
      for (int iterations : {1, 2, 3, 1000}) {
        for (size_t outLen : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{100}}) {
          ASSERT_EQ(hexOf(pbkdf2::hmacSha256(password, salt, iterations, outLen)),
                    hexOf(reference(password, salt, iterations, outLen)))
              << "password " << password.size() << " bytes, salt " << salt.size() << " bytes, " << iterations
              << " rounds, " << outLen << " bytes out";
        }
      }
    }
  }
}

TEST(Pbkdf2Test, MatchesOpenSslAtTheLocksRoundCount) {
  const std::string salt = "8f1c2d3e4a5b6c7d8e9fa0b1c2d3e4f5quorvel:lock:password-verifier:v01";
  EXPECT_EQ(hexOf(pbkdf2::hmacSha256("Bench-Passwort-1", salt, 210000, 32)),
            hexOf(reference("Bench-Passwort-1", salt, 210000, 32)));
}

}  // namespace
}  // namespace quorvel
