/*
 * Raises the process's soft descriptor limit and derives from a limit how many client connections
 * fit.
 */
#include "server/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace server {

namespace {
// Linux refuses a soft limit above fs.nr_open (1,048,576 by default), infinity included.
constexpr rlim_t kUnlimitedStandIn = 1 << 20;
}  // namespace

uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kUnlimitedStandIn : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised{want, lim.rlim_max};
    // When raising fails, rlim_cur keeps its old value, and that is what gets returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kUnlimitedStandIn : lim.rlim_cur;
}

size_t ConnectionCap(int64_t wanted, uint64_t descriptor_limit) {
  // A limit of 1024 leaves 896, while 200 is not above 256 and gives 100; the unsigned subtraction
  // therefore never wraps.
  const uint64_t room = descriptor_limit > 2 * kReservedDescriptors
                            ? descriptor_limit - kReservedDescriptors
                            : descriptor_limit / 2;
  const uint64_t cap =
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(wanted, 1)), room);
  // A limit of 0 or 1 leaves no room, yet the cap is still 1.
  return static_cast<size_t>(std::max<uint64_t>(cap, 1));
}

}  // namespace server
