// Structured logging: one text line per record on standard error,
//   time=2026-03-15T09:30:12.123Z level=INFO msg="[DB] backup created" path=/x/backup.db
// minimum level Info (Debug with init(true)). Components begin their messages with their
// tag in brackets ("[DB]", "[Tiles]", ...). Secrets never go into a field.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8, Fatal = 12 };

// One key=value pair; numbers and booleans are printed as such, texts quoted when needed.
struct Value {
  std::string text;
  Value(std::string_view s) : text(s) {}
  Value(const char* s) : text(s ? s : "") {}
  Value(const std::string& s) : text(s) {}
  Value(bool b) : text(b ? "true" : "false") {}
  Value(int v) : text(std::to_string(v)) {}
  Value(long v) : text(std::to_string(v)) {}
  Value(long long v) : text(std::to_string(v)) {}
  Value(unsigned v) : text(std::to_string(v)) {}
  Value(unsigned long v) : text(std::to_string(v)) {}
  Value(unsigned long long v) : text(std::to_string(v)) {}
  Value(double v);
};

using Fields = std::initializer_list<std::pair<std::string_view, Value>>;

// Builds the process-wide logger (Debug when debug is true, else Info).
void init(bool debug);

void write(Level level, std::string_view msg, Fields fields = {});
inline void debug(std::string_view msg, Fields f = {}) { write(Level::Debug, msg, f); }
inline void info(std::string_view msg, Fields f = {}) { write(Level::Info, msg, f); }
inline void warn(std::string_view msg, Fields f = {}) { write(Level::Warn, msg, f); }
inline void error(std::string_view msg, Fields f = {}) { write(Level::Error, msg, f); }
inline void fatal(std::string_view msg, Fields f = {}) { write(Level::Fatal, msg, f); }

// The formatted line without its time field, for tests.
std::string formatLine(Level level, std::string_view msg, Fields fields, bool withTime);

// Tests capture lines here instead of standard error; pass nullptr to restore.
void setCaptureForTesting(std::function<void(Level, std::string_view line)> capture);

}  // namespace quorvel::log
