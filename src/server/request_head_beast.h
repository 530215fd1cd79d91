// The Beast side of reading a request head, for the server that parses from its sockets.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>

#include "server/http.h"

namespace server {

// The request the handlers see, from a parsed head; none when its version is below 1.0 or its
// target cannot be read.
std::optional<HttpRequest> FromHead(const boost::beast::http::request_header<>& head);

}  // namespace server
