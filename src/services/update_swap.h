// The swap that installs a downloaded version: a shell script beside the program that
// waits for the running process to end, keeps the old file as ".bak", moves the new file
// into place with mode 0755, starts it, and removes the backup and itself. When the move
// fails it restores the backup and starts the old program again.
//
// Paths reach the script only as arguments, never inside a command text, so no folder
// name can become shell code.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "util/error.h"

namespace quorvel::update {

inline constexpr const char* kSwapScriptName = "quorvel_update.sh";

// Writes the script (mode 0755) into folder; returns its path.
Result<std::filesystem::path> schreibeTauschSkript(const std::filesystem::path& folder);

// Starts the script detached in its own session: sh SCRIPT EXE NEW PID. Returns the
// script's process id (the caller need not wait for it).
Result<pid_t> starteTauschSkript(const std::filesystem::path& script, const std::filesystem::path& program,
                                 const std::filesystem::path& newFile, pid_t waitFor);

}  // namespace quorvel::update
