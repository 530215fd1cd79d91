// Resolving, dialling (TCP and Unix sockets) and the TLS request of one connection attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "velmora/conn_config.h"
#include "velmora/stream.h"
#include "velmora/tls.h"

namespace velmora {

// The addresses of `host` in the resolver's order; an IP address gives itself.
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// "host:port" ("[host]:port" when the host holds a colon), or the socket path of a Unix-socket
// directory: the directory joined with ".s.PGSQL.<port>".
std::string NetworkAddress(const Attempt& attempt);

// Dials the attempt's address (no TLS yet). `timeout_seconds` > 0 limits the dial; TCP
// connections get keep-alive with a 5-minute period.
base::Result<std::unique_ptr<Stream>> Dial(const Attempt& attempt, int64_t timeout_seconds);

// Sends the TLS request over a freshly dialled TCP stream and, when the server agrees, runs
// the TLS handshake. A handshake-failure alert from the server is a BadConn error.
base::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<Stream> plain, const TlsConfig& tls);

}  // namespace velmora
