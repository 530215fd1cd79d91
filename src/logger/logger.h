// The process-wide logger: numbered levels, caller reporting, three stages of output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

}  // namespace logger

// Message texts use fmt syntax; "%v" of a duration is utils::FormatDuration.
#define LOG_ERROR(...) ::logger::Logf(::logger::Level::kError, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) ::logger::Logf(::logger::Level::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) ::logger::Logf(::logger::Level::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) ::logger::Logf(::logger::Level::kDebug, __FILE__, __LINE__, __VA_ARGS__)
