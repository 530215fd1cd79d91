#include "support/own_listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

namespace fuzz {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::set<int> LoopbackListeners() {
  std::set<int> ports;
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc/self/fd"));
  if (!dir) return ports;
  const int own = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Drops "." and "..", which are not numbers, and the descriptor this walk itself opened.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // The call fails on files and pipes, so only listening sockets pass.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
        !listening) {
      continue;
    }
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.sin_family != AF_INET || a.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    ports.insert(ntohs(a.sin_port));
  }
  return ports;
}

}  // namespace fuzz
