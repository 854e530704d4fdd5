/*
 * Turns a message and its fields into one text line and hands it to a single destination. A record
 * below the minimum level is dropped before any formatting; otherwise the line goes to the test
 * capture if one is set, else to the spdlog logger, else straight to standard error.
 */
#include "logger/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "util/numfmt.h"

namespace quorvel::log {
namespace {

std::atomic<int> gMinLevel{static_cast<int>(Level::Info)};
std::shared_ptr<spdlog::logger> gLogger;  // set by init; before it lines go to stderr directly
std::mutex gCaptureMu;
std::function<void(Level, std::string_view)> gCapture;

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

// An empty value is quoted too, so it shows as key="" and not as a bare key=.
bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned, because with a signed char UTF-8 bytes would be negative and count as control
  // characters.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view s) {
  if (!needsQuote(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Other control bytes become two hex digits: an escape byte is written as \x1b.
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Value::Value(double v) : text(numfmt::shortest(v)) {}

std::string formatLine(Level level, std::string_view msg, Fields fields, bool withTime) {
  std::string line;
  line.reserve(96 + msg.size());
  if (withTime) {
    // Milliseconds are cut, not rounded, and this precision makes %S print three decimals.
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    line.append(fmt::format("time={:%Y-%m-%dT%H:%M:%S}Z ", now));
  }
  line.append("level=").append(levelName(level)).append(" msg=");
  appendValue(line, msg);
  for (const auto& [key, value] : fields) {
    line.push_back(' ');
    line.append(key).push_back('=');
    appendValue(line, value.text);
  }
  return line;
}

void init(bool debug) {
  gMinLevel = static_cast<int>(debug ? Level::Debug : Level::Info);
  auto logger = std::make_shared<spdlog::logger>("quorvel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The line already carries time and level, so spdlog adds nothing. Its own level is opened
  // fully, leaving gMinLevel as the only filter, and each line is flushed at once.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  gLogger = logger;
}

void write(Level level, std::string_view msg, Fields fields) {
  if (static_cast<int>(level) < gMinLevel.load(std::memory_order_relaxed)) return;
  std::string line = formatLine(level, msg, fields, true);
  {
    std::lock_guard lock(gCaptureMu);
    if (gCapture) {
      // Runs with gCaptureMu held, so a capture must not log at an enabled level or it would
      // deadlock.
      gCapture(level, line);
      return;
    }
  }
  if (gLogger) {
    gLogger->info(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void setCaptureForTesting(std::function<void(Level, std::string_view)> capture) {
  std::lock_guard lock(gCaptureMu);
  gCapture = std::move(capture);
}

}  // namespace quorvel::log
