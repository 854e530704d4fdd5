// UnlockApp against two bare PBKDF2-HMAC-SHA-256 derivations of 210,000
// iterations (verifier and key), side by side in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bench_support.h"
#include "db/crypto.h"
#include "db/datadir.h"
#include "db/db.h"
#include "logger/logger.h"
#include "services/security_service.h"

using namespace quorvel;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

// Thirty-two output bytes are one SHA-256 block, so a call costs 210,000 iterations once. A longer
// output would need a second block and double the baseline. The result is dropped because only the
// time counts.
void barePBKDF2(const std::string& pw, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 210000, EVP_sha256(), 32, out);
}

}  // namespace

int main() {
  log::setCaptureForTesting([](log::Level, std::string_view) {});
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvel-lock-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  // Set before the first service exists, so that settings looked up through XDG_CONFIG_HOME land
  // in the temporary folder.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  db::setDataDir(dir / "data");
  if (!db::InitDB()) return 1;
  {
    // The block ends this service before the rounds, which each build their own.
    SecurityService sec;
    if (!sec.EnableLock("correct horse battery staple")) return 1;
  }
  std::vector<double> unlock, bare;
  const std::string salt = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 7; ++i) {
    // Each round starts without the key that the round before left behind.
    crypto::clearEncryptionKey();
    SecurityService sec;
    auto t0 = Clock::now();
    auto ok = sec.UnlockApp("correct horse battery staple");
    unlock.push_back(ms(Clock::now() - t0));
    if (!ok || !*ok) return 1;

    t0 = Clock::now();
    // The salts differ by their suffix, giving two separate derivations like the verifier and the
    // key.
    barePBKDF2("correct horse battery staple", salt + "quorvel:lock:password-verifier:v01");
    barePBKDF2("correct horse battery staple", salt + "quorvel:lock:catalogue-key:v01");
    bare.push_back(ms(Clock::now() - t0));
  }
  double u = median(unlock), b = median(bare);
  std::printf("UnlockApp:            median %8.2f ms\n", u);
  std::printf("two bare PBKDF2 calls: median %8.2f ms\n", b);
  // Medians of 105 ms and 100 ms print 1.050, which just meets the target. The exit code does not
  // depend on it.
  std::printf("ratio %.3f (target <= 1.05)\n", u / b);
  std::filesystem::remove_all(dir);
  return 0;
}
