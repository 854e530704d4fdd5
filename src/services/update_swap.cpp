/*
 * Holds the swap script as text, writes it beside the program and starts it in a separate shell,
 * since the running program must end before its file is exchanged. The writing function supplies
 * the path that the starting function hands to the shell. The script polls the process id once a
 * second; if the process is still there at the 60th count, it gives up without touching either
 * program file.
 */
#include "services/update_swap.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace quorvel::update {
namespace {

// Arguments: program, new file, process id to wait for. Messages avoid umlauts so any
// notifier shows them. Exit 0 after a swap, 1 when the old program was kept.
constexpr std::string_view kScript = R"SH(#!/bin/sh
EXE="$1"
NEU="$2"
PID="$3"
BAK="$EXE.bak"
SELF="$0"

melde() {
  if command -v notify-send >/dev/null 2>&1; then
    notify-send "Quorvel" "$1" >/dev/null 2>&1 && return
  fi
  printf 'level=WARN msg="[Update] %s"\n' "$1" >&2
}

starte() {
  nohup "$EXE" >/dev/null 2>&1 &
}

i=0
while kill -0 "$PID" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -ge 60 ]; then
    melde "Quorvel konnte nicht aktualisiert werden: Die Anwendung laeuft noch. Bitte Quorvel schliessen und die Aktualisierung erneut starten."
    rm -f -- "$SELF"
    exit 1
  fi
  sleep 1
done

rm -f -- "$BAK"
if ! mv -f -- "$EXE" "$BAK"; then
  melde "Die Aktualisierung von Quorvel ist fehlgeschlagen. Die bisherige Fassung wird jetzt gestartet. Deine Daten sind unveraendert."
  starte
  rm -f -- "$SELF"
  exit 1
fi

if chmod 0755 -- "$NEU" && mv -f -- "$NEU" "$EXE"; then
  starte
  rm -f -- "$BAK" "$SELF"
  exit 0
fi

mv -f -- "$BAK" "$EXE"
melde "Die Aktualisierung von Quorvel ist fehlgeschlagen. Die bisherige Fassung wurde wiederhergestellt und wird jetzt gestartet. Deine Daten sind unveraendert."
starte
rm -f -- "$SELF"
exit 1
)SH";

}  // namespace

// An old script of the same name is overwritten, and a symbolic link in its place makes the open
// fail.
Result<std::filesystem::path> schreibeTauschSkript(const std::filesystem::path& folder) {
  std::filesystem::path script = folder / kSwapScriptName;
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return wrap("Aktualisierungsskript ließ sich nicht anlegen", Error(std::strerror(errno)));
  std::string_view rest = kScript;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return wrap("Aktualisierungsskript ließ sich nicht anlegen", Error(std::strerror(e)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The mode given to open is reduced by the umask and ignored for an existing file, so it is set
  // again here.
  if (::fchmod(fd, 0755) != 0 || ::close(fd) != 0)
    return wrap("Aktualisierungsskript ließ sich nicht anlegen", Error(std::strerror(errno)));
  return script;
}

Result<pid_t> starteTauschSkript(const std::filesystem::path& script, const std::filesystem::path& program,
                                 const std::filesystem::path& newFile, pid_t waitFor) {
  std::string sh = "/bin/sh", s = script.string(), exe = program.string(), neu = newFile.string(),
              pid = std::to_string(waitFor);
  // The shell runs the script file, so the script sees its own path as $0, which it deletes at the
  // end, then program, new file and process id as $1 to $3. The strings are named locals because
  // argv needs writable pointers that stay valid during the call.
  char* argv[] = {sh.data(), s.data(), exe.data(), neu.data(), pid.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the script outlives the program that it waits for.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  // The environment is passed on, so the restarted program gets the same variables, such as those
  // for the display. posix_spawn returns its error number directly, hence rc and not errno below.
  // Success means only that the shell was started, not that the swap worked.
  int rc = posix_spawn(&child, sh.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return wrap("Aktualisierung ließ sich nicht starten", Error(std::strerror(rc)));
  return child;
}

}  // namespace quorvel::update
