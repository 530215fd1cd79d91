/*
 * Sends a reply's parts with sendmsg and, when the socket is full, waits for room. Write moves
 * through its iovec array by what the kernel took; waitForRoom polls until there is room, the
 * deadline passes or the client stalls. handed_ and next_check_ carry over between Write calls, so
 * stalling is judged over the whole reply.
 */
#include "server/socket_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace server {

namespace {
constexpr size_t kMaxParts = 8;
}  // namespace

SocketWriter::SocketWriter(int fd, Clock::time_point deadline, Clock::duration stall)
    : fd_(fd),
      deadline_(deadline),
      stall_watch_(stall, Clock::now()),
      next_check_(Clock::now() + stall_watch_.CheckEvery()) {}

SocketWriter::Result SocketWriter::Write(std::span<const std::string_view> parts) {
  if (parts.size() > kMaxParts) {
    // Recursion splits a long list: 20 parts go out as 8, 8 and 4, and a failure skips the rest.
    if (Result r = Write(parts.first(kMaxParts)); r != Result::kOk) return r;
    return Write(parts.subspan(kMaxParts));
  }
  // A reply as a whole has its deadline, also when the client takes it as fast as it comes.
  if (Clock::now() >= deadline_) return Result::kTimeout;
  std::array<iovec, kMaxParts> iov{};
  size_t count = 0;
  for (std::string_view p : parts) {
    // Empty parts are dropped: one left at the end would make sendmsg return 0 and the loop spin
    // without moving `first`.
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    // MSG_DONTWAIT gives EAGAIN on a full socket even if it is a blocking one, so the waiting
    // stays with waitForRoom.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Result::kGone;
      if (Result r = waitForRoom(); r != Result::kOk) return r;
      continue;
    }
    handed_ += static_cast<uint64_t>(n);
    // With parts of 100 and 50 bytes, n = 120 uses up the first and leaves 30 bytes of the second,
    // from offset 20.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return Result::kOk;
}

SocketWriter::Result SocketWriter::waitForRoom() {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline_) return Result::kTimeout;
    if (now >= next_check_) {
      // Waiting for room: the reply offers what the socket holds.
      if (stall_watch_.Stalled(now, handed_, UnacknowledgedBytes(fd_), true)) {
        return Result::kTimeout;
      }
      next_check_ = now + stall_watch_.CheckEvery();
    }
    const auto wait = std::min(deadline_, next_check_) - now;
    // Rounded up, so that poll does not return just before the moment waited for.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 1, 60'000)));
    if (r < 0 && errno != EINTR) return Result::kGone;
    if (r <= 0) continue;
    // Looked at before POLLOUT, as a broken connection can report both.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Result::kGone;
    if ((p.revents & POLLOUT) != 0) return Result::kOk;
  }
}

}  // namespace server
