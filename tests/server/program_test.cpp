// The built program in browser mode, as a user or the page meets it: the printed address,
// the cookie flow, the embedded page, a bridge call, and a clean end on SIGTERM. The token
// never appears in the log. Skipped when the program has not been built.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"

extern char** environ;

namespace quorvel::testing {
namespace {

TEST(Program, BrowserModeServesThePageAndEndsCleanly) {
  std::filesystem::path bin = std::filesystem::path(QUORVEL_BINARY_DIR) / "quorvel";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "program not built";
  TempDir dir;
  std::filesystem::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";

  // The child itself opens both files as descriptors 1 and 2, so the printed address with its
  // token and the log land apart and can be checked apart.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child gets these four variables and nothing of the test's own environment, so its data and
  // home stay in the temporary folder.
  std::vector<std::string> env = {"QUORVEL_DATA_DIR=" + (dir.path() / "data").string(), "QUORVEL_SHELL=browser",
                                  "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
  // The array points into the strings of env, so env must stay unchanged until the spawn. The
  // closing null marks its end.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binStr = bin.string();
  char* argv[] = {binStr.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, binStr.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  std::smatch m;
  std::string line;
  std::regex re("Quorvel UI: http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{64})\n");
  // Waits up to 300 times 100 ms, about 30 s. The pattern ends in a newline, so a half-written
  // line does not match yet. The matches in m point into line, which must stay as it is until port
  // and token are copied out.
  for (int i = 0; i < 300; ++i) {
    line = readFile(out);
    if (std::regex_search(line, m, re)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::regex_search(line, m, re)) << line;
  int port = std::stoi(m[1].str());
  std::string token = m[2].str();

  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/")->status, 401);
  auto redirect = c.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  std::string cookie = redirect->get_header_value("Set-Cookie");
  // A Cookie header takes the bare name=value pair, so the attributes after the first semicolon
  // are cut off.
  cookie = cookie.substr(0, cookie.find(';'));
  auto page = c.Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  auto version = c.Post("/bridge/call", {{"Cookie", cookie}}, R"({"method":"GetAppVersion","args":[]})",
                        "application/json");
  ASSERT_TRUE(version);
  EXPECT_EQ(nlohmann::json::parse(version->body)["result"], "1.3.2");

  // Bodies nested far too deep are refused and the program stays up.
  std::string deep;
  // 100000 levels of five bytes, the digit and as many closing braces give 600001 bytes of
  // well-formed JSON. The refusal is therefore about depth and not syntax.
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  for (const std::string& body : {R"({"method":"GetSpotByID","args":[)" + deep + "]}",
                                  R"({"method":"CreateSpot","args":[{"codename":)" + deep + "}]}"}) {
    auto r = c.Post("/bridge/call", {{"Cookie", cookie}}, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  auto again = c.Post("/bridge/call", {{"Cookie", cookie}}, R"({"method":"GetAppVersion","args":[]})",
                      "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  kill(pid, SIGTERM);
  int status = 0;
  // Blocks until the child has ended, so the log read below is complete. WIFEXITED tells a normal
  // exit from death by the signal itself.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = readFile(err);
  EXPECT_NE(log.find("Quorvel starting"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  // First and last position agree when the text occurs once. They would also agree if it were
  // missing, but the match above has ruled that out.
  EXPECT_EQ(readFile(out).find("Quorvel UI:"), readFile(out).rfind("Quorvel UI:"));  // printed once
}

}  // namespace
}  // namespace quorvel::testing
