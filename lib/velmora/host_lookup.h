// Name lookup: the addresses of a host name, each lookup bounded by its caller's deadline and
// the lookups of the process bounded in number. A host list's attempts are made from these
// addresses in connect.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"

namespace velmora {

// Name lookups that may run at once in the process. The system resolver cannot be stopped, so a
// caller that gives up at its deadline leaves its lookup running on a helper thread; beyond
// this many a lookup fails at once instead of starting one more thread.
inline constexpr int kMaxLookupsInFlight = 16;

// The addresses of `host` in the resolver's order; an IP address gives itself at once. The
// lookup runs on a helper thread and the wait for it ends by `deadline`.
base::Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                                   const base::Deadline& deadline = {});

// ResolveHost with the blocking lookup given, for tests that need a resolver that stalls.
using LookupFn = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<std::vector<std::string>> ResolveHostWith(const std::string& host,
                                                       const base::Deadline& deadline,
                                                       LookupFn lookup);
// Lookups whose helper thread has not finished yet.
int LookupsInFlight();

// True when `s` is an IPv4 or IPv6 address, not a name.
bool IsIpLiteral(const std::string& s);

}  // namespace velmora
