// Waiting for SIGINT and SIGTERM on a thread of its own.
#pragma once

#include <functional>
#include <string>

namespace utils {

// Blocks SIGINT and SIGTERM in the calling thread; threads it starts afterwards inherit that,
// so that only the thread in HandleSignals receives them.
void BlockExitSignals();
// Undoes BlockExitSignals for the calling thread.
void UnblockExitSignals();

// The signal's name as the service logs it: "interrupt", "terminated".
std::string SignalName(int sig);

// Waits for the first SIGINT or SIGTERM, logs "service received signal: %v" and runs `callback`.
// Then, with `repeat`, it keeps waiting and runs `repeat` for each later signal for as long as
// it returns true. A thread that did not block the signals hands them to the waiting thread.
void HandleSignals(const std::function<void()>& callback,
                   const std::function<bool(int)>& repeat = {});

}  // namespace utils
