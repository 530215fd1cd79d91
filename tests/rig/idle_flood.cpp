/*
 * Opens loopback TCP connections in the constructor and holds their descriptors until the object
 * is destroyed; a separate helper raises the soft descriptor limit for the whole process.
 */
#include "rig/idle_flood.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rig {

IdleFlood::IdleFlood(int port, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A failed socket() ends the loop, while a failed connect() below only skips one try, so
    // opened() can be lower than count.
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
}

IdleFlood::~IdleFlood() {
  for (int fd : fds_) close(fd);
}

bool RaiseDescriptorLimitTo(size_t wanted) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_max < wanted) return false;
  if (l.rlim_cur >= wanted) return true;
  l.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

}  // namespace rig
