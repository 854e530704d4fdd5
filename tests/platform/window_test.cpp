// Window mode under a virtual display: the window opens with the title "Quorvel" at the
// saved size, and SIGTERM ends the program cleanly. Skipped without xvfb-run, xwininfo or
// the built program and window module.
#include <chrono>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Looks in three fixed directories and does not read PATH.
bool onPath(const char* tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / tool)) return true;
  }
  return false;
}

TEST(Window, OpensAtTheSavedSize) {
  fs::path bin = fs::path(QUORVEL_BINARY_DIR) / "quorvel";
  if (!fs::exists(bin) || !fs::exists(fs::path(QUORVEL_BINARY_DIR) / "libquorvel_window.so") ||
      !onPath("xvfb-run") || !onPath("xwininfo")) {
    GTEST_SKIP() << "needs the program, its window module, xvfb-run and xwininfo";
  }
  TempDir dir;
  writeFile(dir.path() / "data" / "settings.json", R"({"window_size":"large"})");
  fs::path script = dir.path() / "run.sh";
  // The program starts in the background while the script looks for its title up to 60 times, half
  // a second apart, so for about 30 seconds. One more second lets the size settle before the
  // window is listed. HOME and the data directory point into the temporary directory, which keeps
  // the user's own files out of it.
  writeFile(script,
            "#!/bin/sh\n"
            "QUORVEL_SHELL=window QUORVEL_DATA_DIR='" + (dir.path() / "data").string() + "' HOME='" +
                dir.path().string() + "' '" + bin.string() + "' > '" + (dir.path() / "out.txt").string() +
                "' 2>&1 &\n"
                "pid=$!\n"
                "i=0; while [ $i -lt 60 ]; do xwininfo -root -tree | grep -q '\"Quorvel\"' && break; "
                "sleep 0.5; i=$((i+1)); done\n"
                "sleep 1\n"
                "xwininfo -root -tree | grep '\"Quorvel\"'\n"
                "kill -TERM $pid; wait $pid; echo \"exit=$?\"\n");
  fs::permissions(script, fs::perms::owner_all);
  // -a picks a free display number, and the screen of 1600x1000 has room for the expected
  // 1440x900.
  std::string cmd = "xvfb-run -a -s '-screen 0 1600x1000x24' '" + script.string() + "' > '" +
                    (dir.path() / "result.txt").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string result = readFile(dir.path() / "result.txt");
  ASSERT_EQ(rc, 0) << result;
  EXPECT_TRUE(std::regex_search(result, std::regex("\"Quorvel\": \\(\"quorvel\" \"Quorvel\"\\)\\s+1440x900")))
      << result << readFile(dir.path() / "out.txt");
  // The script ends with echo, so rc says nothing about the program. Its own exit status is only
  // in this line, taken from wait after SIGTERM.
  EXPECT_NE(result.find("exit=0"), std::string::npos) << result;
}

}  // namespace
}  // namespace quorvel::testing
