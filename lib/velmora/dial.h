// Dialling one connection attempt: a TCP or Unix-socket connection to its address, bounded by
// the connect timeout and the caller's deadline. Name lookup is host_lookup.h's job, TLS on the
// dialled stream tls_client.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/conn_config.h"
#include "velmora/stream.h"

namespace velmora {

// "host:port" ("[host]:port" when the host holds a colon), or the socket path of a Unix-socket
// directory: the directory joined with ".s.PGSQL.<port>".
std::string NetworkAddress(const Attempt& attempt);

// Dials the attempt's address (no TLS yet); the dial ends by the sooner of `timeout_seconds`
// (when > 0; "i/o timeout") and `deadline`, which the stream then keeps for its reads and
// writes. TCP connections get keep-alive with a 5-minute period.
base::Result<std::unique_ptr<Stream>> Dial(const Attempt& attempt, int64_t timeout_seconds,
                                           const base::Deadline& deadline = {});

}  // namespace velmora
