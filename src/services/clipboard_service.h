// Clipboard monitor: once a second, reads the clipboard's text; when it changed and looks
// like research material (a web address or a keyword), sends it to the page as
// "clipboard:match". The on/off setting is read on every tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

// Where the text comes from (GTK in window mode; a fake in tests). Empty text when the
// clipboard holds no text; errors count the same as empty text.
class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  virtual Result<std::string> readText() = 0;
};

class ClipboardService {
 public:
  // enabled: the saved setting, asked on every tick (empty: no settings owner, never on).
  ClipboardService(std::function<bool()> enabled, std::shared_ptr<ClipboardReader> reader,
                   std::chrono::milliseconds tick = std::chrono::seconds(1));
  ~ClipboardService();
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  // Keeps the context; starts the monitor when the setting is on.
  void SetContext(WindowContextPtr ctx);
  // Starts the monitor task unless it runs. After Stop the stop signal stays fired, so a
  // new task ends at once.
  void Start();
  void Stop();
  bool running() const;

  // Lower-cased with full Unicode case mapping, then: contains "http://" or "https://", or
  // one of the keywords as a substring.
  static bool isUrbexRelevant(std::string_view text);
  // Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
  static std::string toLowerUnicode(std::string_view text);

  // One tick of the monitor, without the wait (tests drive it directly).
  void tick();

 private:
  void monitorLoop();

  std::function<bool()> enabled_;
  std::shared_ptr<ClipboardReader> reader_;
  std::chrono::milliseconds interval_;

  mutable std::mutex mu_;     // guards ctx_, running_, stopped_, thread_
  std::condition_variable stopCv_;
  WindowContextPtr ctx_;
  bool running_ = false;
  bool stopped_ = false;      // the one-shot stop signal
  std::thread thread_;

  std::string lastClipboard_;  // touched only by the ticking task
};

}  // namespace quorvel
