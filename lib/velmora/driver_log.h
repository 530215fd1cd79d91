// The driver's own optional log on standard output, switched on by loggerLevel.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

enum class LogLevel : int { kNone = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

using LogFields = std::vector<std::pair<std::string, std::string>>;

class DriverLog {
 public:
  // Disabled when `level` is none; entries above `level` are dropped.
  explicit DriverLog(LogLevel level = LogLevel::kNone) : level_(level) {}
  bool Enabled(LogLevel l) const { return static_cast<int>(l) <= static_cast<int>(level_); }
  // Writes one line: date and time to the microsecond, "file:line: ", the level right-aligned
  // in five characters, the message and each key=value.
  void Log(LogLevel l, const char* file, int line, std::string_view msg, const LogFields& fields) const;

 private:
  LogLevel level_;
};

}  // namespace velmora

#define VELMORA_LOG(log, lvl, msg, ...)                                                   \
  do {                                                                                    \
    if ((log) && (log)->Enabled(lvl)) (log)->Log(lvl, __FILE__, __LINE__, msg, __VA_ARGS__); \
  } while (0)
