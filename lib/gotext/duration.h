// Duration text in the usual Go notation: reading ("1m30s", "1.5h", "-300ms") and writing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gotext {

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h); "0" alone is zero. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "x"` and
// `time: unknown unit "d" in duration "x"`.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "0s", "1.5µs", "2.5s", "1m30s", "1h0m0s"; the shortest exact form.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace gotext
