/*
 * Runs the real swap script on small shell programs that log each start. A test starts the old
 * program, writes the script with schreibeTauschSkript, launches it with starteTauschSkript and
 * the process id to wait for, and then ends the old program. Exit code, files and log show whether
 * the new program was installed or the old one restored. The ended program must be collected with
 * waitExit, or its id stays in use as a zombie.
 */
#include "services/update_swap.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/test_env.h"

// posix_spawn takes the environment explicitly, and POSIX leaves this declaration to the program.
extern char** environ;

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A dummy program: records which version ran; the first run lingers (as its own process,
// so a kill ends it), every later one ends at once.
std::string dummy(const fs::path& log, const std::string& version, int seconds) {
  // The line is written before the count: the first run finds 1 line and sleeps, the second finds
  // 2 and ends. exec puts the sleep in place of the shell, under the same process id.
  return "#!/bin/sh\necho " + version + " >> '" + log.string() + "'\n[ $(wc -l < '" + log.string() +
         "') -gt 1 ] || exec sleep " + std::to_string(seconds) + "\n";
}

pid_t run(const fs::path& program) {
  std::string p = program.string();
  char* argv[] = {p.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Gives -1 for a process ended by a signal, which has no exit code.
int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the log holds the expected lines (the restarted program writes it itself).
std::string waitForLog(const fs::path& log, const std::string& want) {
  // Up to 100 * 50 ms = 5 s. After that the log is returned as it is, so the failed comparison
  // shows what was there.
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(log) && testing::readFile(log) == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return fs::exists(log) ? testing::readFile(log) : "";
}

// The folder name holds quotes, blanks and a "$(...)" that a built shell string would run.
class UpdateSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp.path() / "Pro gramm \"$(touch pwned)\" ' ;";
    fs::create_directories(folder);
    exe = folder / "quorvel";
    neu = folder / "Quorvel_update";
    // Kept outside the odd folder, because dummy() puts this path in single quotes and the folder
    // name contains one.
    log = tmp.path() / "ran.log";
    testing::writeFile(exe, dummy(log, "alt", 30));
    fs::permissions(exe, fs::perms::owner_all);
  }

  testing::TempDir tmp;
  fs::path folder, exe, neu, log;
};

TEST_F(UpdateSwapTest, ReplacesTheRunningProgramAndStartsTheNewOne) {
  testing::writeFile(neu, dummy(log, "neu", 0));
  // Deliberately not executable, so the 0755 checked below has to come from the swap.
  fs::permissions(neu, fs::perms::owner_read | fs::perms::owner_write);
  pid_t running = run(exe);
  ASSERT_EQ(waitForLog(log, "alt\n"), "alt\n");

  auto script = schreibeTauschSkript(folder);
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(fs::status(*script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  auto swap = starteTauschSkript(*script, exe, neu, running);
  ASSERT_TRUE(swap) << swap.error().message;

  // The old program sleeps for 30 s, so the script must still be waiting at this point.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(fs::exists(folder / "quorvel.bak")) << "nothing moves while the program runs";
  EXPECT_TRUE(fs::exists(neu));
  EXPECT_EQ(testing::readFile(log), "alt\n");
  kill(running, SIGTERM);
  waitExit(running);

  EXPECT_EQ(waitExit(*swap), 0);
  EXPECT_EQ(waitForLog(log, "alt\nneu\n"), "alt\nneu\n");
  EXPECT_EQ(testing::readFile(exe), dummy(log, "neu", 0));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(neu));
  EXPECT_FALSE(fs::exists(folder / "quorvel.bak"));
  EXPECT_FALSE(fs::exists(*script));
  // A run "touch pwned" would leave its file in the shell's working directory, so both likely
  // places are checked.
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(UpdateSwapTest, RestoresTheOldProgramWhenTheMoveFails) {
  // The new file is gone: the move fails and the backup must come back and run.
  pid_t running = run(exe);
  ASSERT_EQ(waitForLog(log, "alt\n"), "alt\n");
  auto script = schreibeTauschSkript(folder);
  ASSERT_TRUE(script);
  auto swap = starteTauschSkript(*script, exe, neu, running);
  ASSERT_TRUE(swap);
  kill(running, SIGTERM);
  waitExit(running);

  EXPECT_EQ(waitExit(*swap), 1);
  // The old program is back byte for byte, and exit code 1 tells the caller that the swap failed.
  EXPECT_EQ(testing::readFile(exe), dummy(log, "alt", 30));
  EXPECT_FALSE(fs::exists(folder / "quorvel.bak"));
  EXPECT_FALSE(fs::exists(*script));
  EXPECT_EQ(waitForLog(log, "alt\nalt\n"), "alt\nalt\n") << "the old program was started again";
}

TEST_F(UpdateSwapTest, ScriptInAFolderThatIsNotWritableFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  // The folder can still be entered and read, but no file can be created in it.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto script = schreibeTauschSkript(folder);
  // Restored before the assertion, which may leave the test early; the folder could otherwise not
  // be emptied on cleanup.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(script);
  EXPECT_TRUE(script.error().message.starts_with("Aktualisierungsskript ließ sich nicht anlegen: "));
}

}  // namespace
}  // namespace quorvel::update
