// The process-wide logger: numbered levels, caller reporting, three stages of output.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logger/file_rotator.h"

namespace logger {

enum class Level : int { kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// True when a line at `level` would be written; reads the level atomically.
bool Enabled(Level level);
// Formats and writes one entry under the logger's lock. `file` and `line` name the logging call.
void Write(Level level, const char* file, int line, std::string_view message);

template <class... A>
void Logf(Level level, const char* file, int line, fmt::format_string<A...> f, A&&... args) {
  if (Enabled(level)) Write(level, file, line, fmt::format(f, std::forward<A>(args)...));
}

// Default stage: level info, output stays on standard error, key=value lines without time.
void InitDefaultLog();
// Configured stage when `rotator` is given (the rotated file becomes the only output, lines use
// the template with the calling file and line); sets the level from `level` ("debug", "info",
// "warn", any case). Anything else selects warn and logs two warnings saying so.
void Init(std::unique_ptr<FileRotator> rotator, std::string_view level);

// A format string that also remembers where it was written, for LogOutput's log entry.
template <class... A>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
  fmt::format_string<A...> fmt;
  std::source_location where;
};

void WriteOutput(std::string_view text, const char* file, int line);

// Prints the text on standard output as it is (no newline added) and logs it at info.
template <class... A>
void LogOutput(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
  WriteOutput(fmt::format(f.fmt, std::forward<A>(args)...), f.where.file_name(),
              static_cast<int>(f.where.line()));
}

}  // namespace logger

// Message texts use fmt syntax; "%v" of a duration is utils::FormatDuration.
#define LOG_ERROR(...) ::logger::Logf(::logger::Level::kError, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) ::logger::Logf(::logger::Level::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) ::logger::Logf(::logger::Level::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) ::logger::Logf(::logger::Level::kDebug, __FILE__, __LINE__, __VA_ARGS__)
