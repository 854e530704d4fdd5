// What the facade needs from the shell that shows the page: file and message dialogs and
// the window size. Window mode answers with GTK; browser mode asks the page (shell:dialog).
// Every method may be called from any thread and blocks until the user answered.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvel::app {

struct DialogFilter {
  std::string name;     // shown to the user, e.g. "Bilder (*.jpg, *.png, *.webp, *.jpeg)"
  std::string pattern;  // ";"-separated globs, e.g. "*.jpg;*.jpeg"
};

enum class MessageKind { Info, Error };

class Shell {
 public:
  virtual ~Shell() = default;
  // Empty path / empty list: cancelled (no error).
  virtual Result<std::string> selectSaveFile(const std::string& title, const std::string& defaultName,
                                             const std::vector<DialogFilter>& filters) = 0;
  virtual Result<std::vector<std::string>> selectOpenFiles(const std::string& title,
                                                           const std::vector<DialogFilter>& filters,
                                                           bool multiple) = 0;
  virtual void showMessage(MessageKind kind, const std::string& title, const std::string& message) = 0;
  // "large" 1440 x 900, "fullscreen" maximised, anything else 1024 x 768.
  virtual void applyWindowSize(const std::string& size) = 0;
};

// The user's download folder (XDG user dirs, else ~/Downloads when it exists, else home).
std::string userDownloadDir();

}  // namespace quorvel::app
