/*
 * Writes enabled log entries to standard output, one text line each. The whole line is built in a
 * local string first, and only the write and flush run under a mutex shared by the process, so
 * lines from different threads do not mix, whichever DriverLog object they come from.
 */
#include "velmora/driver_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmora {
namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kNone:
      return "none";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  return "invalid";
}

// A function-local static is built on first use, so logging from another static object's
// constructor finds the mutex ready.
std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void DriverLog::Log(LogLevel l, const char* file, int line, std::string_view msg,
                    const LogFields& fields) const {
  if (!Enabled(l)) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec));
  std::string_view where(file);
  // Keeps what follows the last slash: "a/b/c.cpp" becomes "c.cpp", and a path without a slash
  // stays whole.
  if (size_t slash = where.rfind('/'); slash != std::string_view::npos)
    where.remove_prefix(slash + 1);
  char level[16];
  std::snprintf(level, sizeof level, "%5s ", LevelName(l));

  std::string text(stamp);
  text.append(where);
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text += level;
  text.append(msg);
  text += ' ';
  for (const auto& [key, value] : fields) {
    text += key;
    text += '=';
    text += value;
    text += ' ';
  }
  text += '\n';

  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora
