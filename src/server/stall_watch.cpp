/*
 * Asks the kernel for a socket's unacknowledged bytes, counting a failed query as none.
 */
#include "server/stall_watch.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace server {

uint64_t UnacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
}

}  // namespace server
