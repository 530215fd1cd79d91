// Bytes written straight to a connected socket by the thread that makes them, within a deadline,
// giving up sooner when the client takes none of them for a while. A reply written this way
// costs no hand-over between threads: on a host where switching threads is dear, that is much
// of what a large reply costs beyond its encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/stall_watch.h"

namespace server {

class SocketWriter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result {
    kOk,
    kTimeout,  // the deadline passed, or the client took nothing for the stall time
    kGone,     // the connection failed or was shut down under the writer
  };

  // `fd` stays owned by the caller, who must neither close it nor write to it meanwhile; shutting
  // it down from another thread stops the writer.
  SocketWriter(int fd, Clock::time_point deadline, Clock::duration stall);

  // Writes all of `parts`, in order, waiting for room in the socket as long as it may; once the
  // deadline has passed, writes nothing more.
  Result Write(std::span<const std::string_view> parts);

  // Bytes given to the kernel so far.
  uint64_t handed() const { return handed_; }

 private:
  Result waitForRoom();

  const int fd_;
  const Clock::time_point deadline_;
  StallWatch stall_watch_;
  Clock::time_point next_check_;
  uint64_t handed_ = 0;
};

}  // namespace server
