// Opening the listening socket from a "host:port" address, with the platform listener's texts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/result.h"

namespace server {

struct Listener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string where;  // the address as error texts name it: ":9187", "127.0.0.1:9187"
};

// Binds and listens on `addr` ("host:port"; empty host: every interface, IPv6 and IPv4; an IPv6
// literal in brackets; a name is looked up and its first IPv4 address taken). `executor` runs
// the acceptor's operations.
base::Result<Listener> Listen(const boost::asio::any_io_executor& executor,
                              const std::string& addr);

// An address as logs and error texts show it: "127.0.0.1:9187", "[::1]:9187".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The error text of a system error code: strerror's, first letter lower-cased.
std::string ErrnoText(int err);

}  // namespace server
