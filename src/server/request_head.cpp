/*
 * Turns the bytes of a request head into an HttpRequest. ParseRequestHead feeds them to a
 * RequestParser until the header is done and sorts its failures into the three error kinds. The
 * parser's TakeRequest then calls back into ReadTarget, which splits the target.
 */
#include "server/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "gotext/url.h"
#include "server/request_parser.h"

namespace server {

namespace http = boost::beast::http;

// `target` may view `r.target`, as it does in TakeRequest, so only the path and query are written
// here. On false `r.raw_query` may already be set.
bool ReadTarget(std::string_view target, HttpRequest& r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority path.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const auto slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
  }
  const auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
  auto decoded = gotext::PercentDecode(path, false, gotext::UrlRules::kNetURL);
  if (!decoded.ok()) return false;
  r.path = std::move(*decoded);
  return true;
}

base::Result<HttpRequest> ParseRequestHead(std::string_view bytes) {
  RequestParser p;
  p.eager(false);
  boost::system::error_code ec;
  size_t used = 0;
  // One put may take only part of the input, so `used` carries the position into the next.
  while (!p.is_header_done()) {
    const size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      return base::Error("request head ends early", error::kIncomplete);
    }
    if (ec == http::error::header_limit) {
      return base::Error("header too large", error::kTooLarge);
    }
    if (ec) {
      return base::Error("malformed request head: " + ec.message(), error::kMalformed);
    }
    if (n == 0) return base::Error("request head ends early", error::kIncomplete);
  }
  auto req = p.TakeRequest();
  if (!req) return base::Error("unreadable request line", error::kMalformed);
  return std::move(*req);
}

}  // namespace server
