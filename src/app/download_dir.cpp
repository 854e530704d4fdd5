// XDG_DOWNLOAD_DIR from ~/.config/user-dirs.dirs, as the desktop's file manager sees it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/shell.h"
#include "config/config.h"

namespace quorvel::app {

std::string userDownloadDir() {
  namespace fs = std::filesystem;
  std::string home = config::env("HOME");
  std::string configHome = config::env("XDG_CONFIG_HOME");
  if (configHome.empty() && !home.empty()) configHome = home + "/.config";
  if (!configHome.empty()) {
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DOWNLOAD_DIR=\"";
      // The size check refuses a line that is just the key: its last character is the key's own
      // opening quote, and the length computed below would wrap around.
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string v = line.substr(key.size(), line.size() - key.size() - 1);
      // Drops the five characters of $HOME: with home /home/u, $HOME/Load becomes /home/u/Load.
      if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
      std::error_code ec;
      // An entry that is relative or no existing directory is passed over, and later lines still
      // get their chance.
      if (!v.empty() && v[0] == '/' && fs::is_directory(v, ec)) return v;
    }
  }
  std::error_code ec;
  if (!home.empty() && fs::is_directory(home + "/Downloads", ec)) return home + "/Downloads";
  return home;
}

}  // namespace quorvel::app
