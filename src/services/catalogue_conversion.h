// Converting the stored catalogue between plain and encrypted values (db/crypto.h) when
// the lock is switched on or off, or when an earlier conversion was cut short.
//
// A conversion is all or nothing: one transaction rewrites every spot, source and waypoint
// that still holds a sensitive value not in the target form, so a full disk or a crash
// leaves the catalogue as it was. Rows already in the target form are left alone, which
// makes the same call finish a conversion that an earlier run left behind.
//
// The caller sets the key and the switch first: the stores encrypt or not by them. The
// transaction holds the database for the whole run, so other threads' statements wait.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::conversion {

enum class Target {
  Encrypted,  // every sensitive value "_ENC_:"-prefixed
  Plain,      // no sensitive value "_ENC_:"-prefixed
};

struct Messages {
  std::string_view fetch;  // context of a failed read of all spots
  std::string_view spot;   // context of a failed spot write; "{}" is the codename
};

inline constexpr Messages kEncryptMessages{"failed to fetch spots for migration",
                                           "failed to encrypt spot '{}' during migration"};
inline constexpr Messages kDecryptMessages{"failed to load decrypted spots for migration",
                                           "failed to decrypt spot '{}' during migration"};

struct Outcome {
  size_t spots = 0;    // spots rewritten
  size_t records = 0;  // sources and waypoints rewritten
};

// Rewrites what is not yet in `target` form, runs beforeCommit (when given) inside the
// transaction, and commits only when it succeeded. Any failure rolls the whole run back
// and is returned with its context; research store errors come unwrapped.
Result<Outcome> convert(Target target, const Messages& messages, const std::function<Status()>& beforeCommit = {});

// Whether convert(target) would rewrite anything: a look without a transaction, to spare
// the conversion's full run where nothing was left behind.
Result<bool> needed(Target target);
// needed() without the spots' own values, for a caller that has just read them all.
Result<bool> researchNeeded(Target target);

// One spot value the catalogue holds sealed ("_ENC_:" and all), to test a key against;
// none when the catalogue has no sealed spot value or cannot be read.
std::optional<std::string> sealedSample();

}  // namespace quorvel::conversion
