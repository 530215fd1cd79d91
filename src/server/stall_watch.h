// When a reply counts as stalled: the client acknowledged nothing between two checks a stall time
// apart, while something was offered to it. The kernel wakes a writer only once much of its buffer
// is free, so progress is judged by what the client acknowledged, not by completed writes.
#pragma once

#include <cstdint>

namespace server {

// Bytes handed to the kernel on socket `fd` that the client has not acknowledged yet.
uint64_t UnacknowledgedBytes(int fd);

class StallWatch {
 public:
  // At a check: `handed`, the bytes of the reply given to the kernel so far; `unacknowledged`,
  // those of them the client has not acknowledged; `offered`, whether the reply had anything for
  // the client to take. True when the client took nothing since the last check.
  bool Stalled(uint64_t handed, uint64_t unacknowledged, bool offered) {
    const uint64_t taken = handed - unacknowledged;
    if (taken == taken_at_check_ && offered) return true;
    taken_at_check_ = taken;
    return false;
  }

 private:
  uint64_t taken_at_check_ = 0;  // bytes acknowledged by the client at the last check
};

}  // namespace server
