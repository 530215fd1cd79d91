// Go-style duration text ("0s", "1.5µs", "1m30s"), used wherever a log line prints a duration.
#pragma once

#include <chrono>
#include <string>

namespace utils {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace utils
