// When a reply counts as stalled: the client acknowledged nothing for the stall time while
// something was offered to it. The kernel wakes a writer only once much of its buffer is free,
// so progress is judged by what the client acknowledged, not by completed writes; and it is
// looked at often, so that the bytes a client's kernel takes in at the start (without its program
// reading any) do not count as progress made a whole stall time later.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace server {

// Bytes handed to the kernel on socket `fd` that the client has not acknowledged yet.
uint64_t UnacknowledgedBytes(int fd);

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(Clock::duration stall = {}, Clock::time_point start = Clock::now())
      : stall_(stall), progress_at_(start) {}

  // How often to look: a drop comes at most this long after the stall time.
  Clock::duration CheckEvery() const {
    using namespace std::chrono_literals;
    return std::clamp<Clock::duration>(stall_ / 20, 10ms, 1s);
  }

  // At a check at `now`: `handed`, the bytes of the reply given to the kernel so far;
  // `unacknowledged`, those of them the client has not acknowledged; `offered`, whether the reply
  // had anything for the client to take. True when the client took nothing for the stall time
  // while something was offered all along.
  bool Stalled(Clock::time_point now, uint64_t handed, uint64_t unacknowledged, bool offered) {
    const uint64_t taken = handed - unacknowledged;
    if (taken != taken_ || !offered) {
      taken_ = taken;
      progress_at_ = now;
      return false;
    }
    return now - progress_at_ >= stall_;
  }

 private:
  Clock::duration stall_;
  Clock::time_point progress_at_;  // when the client last took a byte, or had none to take
  uint64_t taken_ = 0;             // bytes acknowledged by the client at the last check
};

}  // namespace server
