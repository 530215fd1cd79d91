/*
 * Turns the bytes of a request head into an HttpRequest. ParseRequestHead feeds Beast's parser
 * until the header is complete, FromHead copies the fields out, and ReadTarget splits the target
 * into a decoded path and a raw query. Bytes after the head are not used.
 */
#include "server/request_head.h"

#include <boost/beast/http.hpp>
#include <limits>
#include <optional>
#include <string>

#include "gotext/url.h"
#include "server/request_head_beast.h"

namespace server {

namespace http = boost::beast::http;

// On failure r may already hold a query, so callers should drop it, as FromHead does.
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
  // Split before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
  auto decoded = gotext::PercentDecode(path, false, gotext::UrlRules::kNetURL);
  if (!decoded.ok()) return false;
  r.path = std::move(*decoded);
  return true;
}

std::optional<HttpRequest> FromHead(const http::request_header<>& head) {
  HttpRequest req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  if (head.version() < 10) return std::nullopt;
  // Versions are major times ten plus minor; anything above 1.0 is handled as 1.1.
  req.version = head.version() == 10 ? 10 : 11;
  for (const auto& f : head) req.headers.emplace_back(f.name_string(), f.value());
  if (!ReadTarget(req.target, req)) return std::nullopt;
  return req;
}

base::Result<HttpRequest> ParseRequestHead(std::string_view bytes) {
  http::request_parser<http::empty_body> p;
  p.header_limit(kMaxHeaderBytes);
  // Only the head is parsed here, and Beast's default limit could refuse it for announcing a large
  // Content-Length.
  p.body_limit(std::numeric_limits<uint64_t>::max());
  p.eager(false);
  boost::system::error_code ec;
  size_t used = 0;
  while (!p.is_header_done()) {
    const size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // This code also counts as an error, so it must be tested before the general case, or a short
    // head would be reported as malformed.
    if (ec == http::error::need_more) {
      return base::Error("request head ends early", base::ErrorKind::kIncomplete);
    }
    if (ec == http::error::header_limit) {
      return base::Error("header too large", base::ErrorKind::kTooLarge);
    }
    if (ec) {
      return base::Error("malformed request head: " + ec.message(), base::ErrorKind::kMalformed);
    }
    // Without progress the loop would never end.
    if (n == 0) return base::Error("request head ends early", base::ErrorKind::kIncomplete);
  }
  auto req = FromHead(p.get().base());
  if (!req) return base::Error("unreadable request line", base::ErrorKind::kMalformed);
  return std::move(*req);
}

}  // namespace server
