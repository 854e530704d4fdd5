// Starts the real program in browser mode for the load benchmarks and stops it again.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace quorvel::bench {

struct LaunchedProgram {
  pid_t pid = -1;
  int port = 0;  // of the UI server; 0 when the program never printed its address
  std::filesystem::path dir;
};

// A fresh temporary folder holds the data folder and the program's output; the call waits
// up to 30 s for the address the program prints.
inline LaunchedProgram launchProgram(const std::filesystem::path& bin, const std::string& token,
                                     const std::string& folderPrefix, const std::vector<std::string>& extraEnv = {}) {
  LaunchedProgram p;
  std::string tmpl = "/tmp/" + folderPrefix + "-XXXXXX";
  p.dir = std::filesystem::path(::mkdtemp(tmpl.data()));
  std::filesystem::path out = p.dir / "stdout.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"QUORVEL_DATA_DIR=" + (p.dir / "data").string(), "QUORVEL_SHELL=browser",
                                  "QUORVEL_UI_TOKEN=" + token, "HOME=" + p.dir.string(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string b = bin.string();
  char* argv[] = {b.data(), nullptr};
  if (posix_spawn(&p.pid, b.c_str(), &fa, nullptr, argv, envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  static const std::regex re("Quorvel UI: http://127\\.0\\.0\\.1:([0-9]+)/");
  for (int i = 0; i < 300 && p.pid > 0; ++i) {
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, re)) {
      p.port = std::stoi(m[1].str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return p;
}

// SIGTERM first so the catalogue closes; SIGKILL after 5 s.
inline void stopProgram(LaunchedProgram& p) {
  if (p.pid > 0) {
    ::kill(p.pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(p.pid, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(p.pid, &st, WNOHANG) == 0) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &st, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(p.dir, ec);
}

}  // namespace quorvel::bench
