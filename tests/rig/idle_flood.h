// Many plain TCP connections to a local port that never send a byte, as a flood of idle clients.
#pragma once

#include <cstddef>
#include <vector>

namespace rig {

class IdleFlood {
 public:
  // Opens up to `count` connections to 127.0.0.1:`port`; refused ones are skipped.
  IdleFlood(int port, size_t count);
  ~IdleFlood();
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  size_t opened() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Lets this process hold `wanted` descriptors; false when its hard limit does not allow it.
bool RaiseDescriptorLimitTo(size_t wanted);

}  // namespace rig
