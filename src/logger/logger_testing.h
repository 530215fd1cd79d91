// Hooks for tests and benchmarks only: a fixed clock and a fresh logger on chosen streams.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

namespace logger::testing {

using Clock = std::chrono::system_clock;

// Replaces the clock used for entry times and file ages; nullptr restores the system clock.
// Call it only while nothing logs.
void SetClock(Clock::time_point (*now)());
Clock::time_point Now();

// Back to the factory settings of process start (console output, level info, key=value with
// time), writing the console to `err` and LogOutput's text to `out`. `terminal` forces the
// coloured form on or off (nullopt: ask isatty); `start` is the process start for the seconds
// counter of the coloured form. Drops (and closes) any installed rotator.
void Reset(std::FILE* err, std::FILE* out, std::optional<bool> terminal, Clock::time_point start);

}  // namespace logger::testing
