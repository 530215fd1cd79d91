// Resolving, dialling (TCP and Unix sockets), the TLS request of one connection attempt and the
// cancel request sent on a connection of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/conn_config.h"
#include "velmora/stream.h"
#include "velmora/tls.h"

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

// "host:port" ("[host]:port" when the host holds a colon), or the socket path of a Unix-socket
// directory: the directory joined with ".s.PGSQL.<port>".
std::string NetworkAddress(const Attempt& attempt);

// Dials the attempt's address (no TLS yet); the dial ends by the sooner of `timeout_seconds`
// (when > 0; "i/o timeout") and `deadline`, which the stream then keeps for its reads and
// writes. TCP connections get keep-alive with a 5-minute period.
base::Result<std::unique_ptr<Stream>> Dial(const Attempt& attempt, int64_t timeout_seconds,
                                           const base::Deadline& deadline = {});

// Sends the TLS request over a freshly dialled TCP stream and, when the server agrees, runs
// the TLS handshake, all by the stream's deadline. A handshake-failure alert from the server
// is a BadConn error.
base::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<Stream> plain, const TlsConfig& tls);

}  // namespace velmora
