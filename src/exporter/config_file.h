// Reading of the configuration file into memory, bounded in size and in time: a file far larger
// than any configuration, or one that never ends (a device such as /dev/zero, a pipe that is fed
// without end or never closed), is refused instead of filling memory or holding start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace exporter {

struct ReadLimits {
  size_t max_bytes = size_t{4} << 20;
  // Until the end of the file; only a pipe or a device ever makes a read wait.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Why reading a configuration file failed, where a caller acts on it.
inline constexpr base::ErrorCategory kConfigFileErrors("config file");
namespace error {
inline constexpr base::ErrorKind kOpenFailed(kConfigFileErrors, 1);  // a file could not be opened
}  // namespace error

// The file could not be opened (the text reads "open /x: ...").
inline bool IsOpenFailed(const base::Error& e) {
  return e.Is(error::kOpenFailed);
}

// What reading a file gave, and whether reading it again could give the same.
struct FileRead {
  base::Result<std::string> text;
  // It opened as something other than a regular file (a pipe, a device, /dev/fd/N of either):
  // its bytes come once, and opening it again may give others or none.
  bool once = false;
};

// Reads a whole file. Errors read as the operating system reports them ("open /x: ...",
// "read /x: ..."); a file over the limit is refused after reading at most one byte more than it.
FileRead ReadFile(const std::string& path, const ReadLimits& limits = {});
// The text alone.
base::Result<std::string> ReadWhole(const std::string& path, const ReadLimits& limits = {});

}  // namespace exporter
