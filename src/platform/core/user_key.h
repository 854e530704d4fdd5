// Per-user sealing of small secrets (the password verifier), standing in for the
// desktop's user data protection: AES-256-GCM (nonce[12] || ciphertext || tag[16]) under
// a 32-byte key in $XDG_CONFIG_HOME/quorvel/user.key (default ~/.config/quorvel/user.key),
// made from the system's random source on first sealing (folder 0700, file 0600). The key
// lives outside the data folder, so a copied data folder cannot be unsealed elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel {

std::filesystem::path userKeyPath();

// Empty input gives empty output without touching the key.
// Errors: "CryptProtectData failed: <cause>" / "CryptUnprotectData failed: <cause>".
Result<std::string> EncryptDPAPI(std::string_view data);
Result<std::string> DecryptDPAPI(std::string_view data);

}  // namespace quorvel
