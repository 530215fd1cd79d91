/*
 * Gathers what Beast's parser reports through its callbacks into `req_` and `version_`. The
 * callbacks copy the text, since the views point into the caller's input. TakeRequest then checks
 * the version and splits the target.
 */
#include "server/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <limits>

#include "server/request_head.h"

namespace server {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // The body's length is judged once the head is in.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  req_.headers.emplace_back(std::string(name.data(), name.size()),
                            std::string(value.data(), value.size()));
}

// Moves `req_` out, so it serves one call per parser. Before a request line is read `version_` is
// 0, which also gives none.
std::optional<HttpRequest> RequestParser::TakeRequest() {
  if (version_ < 10) return std::nullopt;
  HttpRequest req = std::move(req_);
  req.version = version_ == 10 ? 10 : 11;
  if (!ReadTarget(req.target, req)) return std::nullopt;
  return req;
}

}  // namespace server
