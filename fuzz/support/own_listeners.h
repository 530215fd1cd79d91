// Where a server of this process listens, when it was given port 0 and does not say which port
// the kernel picked.
#pragma once

#include <set>

namespace fuzz {

// The TCP ports of the listening sockets this process holds on 127.0.0.1, read from its open
// descriptors.
std::set<int> LoopbackListeners();

}  // namespace fuzz
