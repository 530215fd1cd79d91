// Request and reply helpers and the router; no socket code here.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "gotext/quote.h"
#include "gotext/url.h"
#include "server/http.h"

namespace server {
namespace {

// Sizes are compared first because this form of std::equal would read past the end of a shorter
// `b`.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which bytes from 0x80 up are where
           // char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Both kinds of quote are replaced as well, so the result can stand inside an attribute, as
// Redirect uses it.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Go's path.Clean.
std::string cleanLexical(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // `r` is the read position in `path`. `dotdot` is the length of `out` that a ".." may not cut
  // into: the root slash, or the ".." elements a relative path starts with. So "/a/../../b" gives
  // "/b", while "a/../../b" gives "../b".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the condition stays in range, because a "." that ends the path was
      // taken by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element and the separator before it.
        char c;
        do {
          c = out.back();
          out.pop_back();
        } while (out.size() > dotdot && c != '/');
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // No separator is added when `out` is still empty or holds just the root slash, which
      // already serves as one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// '/' is kept as the separator, while '?', '#' and '%' fall to the default and are escaped, so
// that a path containing them is not read as a query, a fragment or an escape.
bool shouldEscapeInPath(unsigned char c) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Only the path is escaped; the query is appended unchanged, since escaping it again would alter
// any '%' in it.
std::string withQuery(const std::string& path, const std::string& raw_query) {
  std::string u = EscapePath(path);
  if (!raw_query.empty()) u += "?" + raw_query;
  return u;
}

}  // namespace

// The first match wins. An absent header and one with an empty value look the same to the caller.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// Repeated headers are joined in their order, so values "a" and "b" give "a, b".
std::string HttpRequest::HeaderValues(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!equalFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Earlier entries of that name go first, whatever their case, and `name` is moved from only after
// that search.
void ResponseWriter::SetHeader(std::string name, std::string value) {
  DelHeader(name);
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
}

std::string_view ResponseWriter::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// Tells a header set to an empty value from an absent one, which Header cannot.
bool ResponseWriter::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

// The first status stays: 0 means none yet, so a later Error cannot change a reply whose body has
// already set 200.
void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::unshare() {
  if (!shared_) return;
  // Copied, not moved: the shared string is const and others may hold it too.
  body_ = *shared_;
  shared_.reset();
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  unshare();
  body_.append(data);
}

// Shares the string without copying only while nothing is written yet; otherwise its bytes are
// appended. A null pointer changes nothing, not even the status.
void ResponseWriter::Write(std::shared_ptr<const std::string> data) {
  if (!data) return;
  if (body_.empty() && !shared_) {
    if (status_ == 0) status_ = 200;
    shared_ = std::move(data);
  } else {
    Write(std::string_view(*data));
  }
}

// Drops a body written before but keeps status and headers. `whole` is the other way to get the
// same body, which BufferStream prefers to running the producer.
void ResponseWriter::Stream(BodyProducer produce, WholeBody whole) {
  if (status_ == 0) status_ = 200;
  body_.clear();
  shared_.reset();
  producer_ = std::move(produce);
  whole_ = std::move(whole);
}

ResponseWriter::Buffered ResponseWriter::BufferStream(
    const std::shared_ptr<base::MemoryBudget>& budget) {
  // Both sources are taken out of the writer here, so they are released on every way out of this
  // method.
  auto whole = std::exchange(whole_, nullptr);
  auto produce = TakeProducer();
  if (!produce) return Buffered::kWhole;
  if (whole) {
    produce = nullptr;  // what it holds goes as soon as it is not needed
    bool no_room = false;
    shared_ = whole(budget, no_room);
    if (shared_) return Buffered::kWhole;
    // A null body without `no_room` means that making it failed; the session then closes the
    // connection instead of answering 503.
    return no_room ? Buffered::kNoRoom : Buffered::kCut;
  }
  std::string body;
  const bool complete = produce([&](std::string& piece) {
    body.append(piece);
    piece.clear();
    return true;
  });
  // A partial body is discarded here, not passed on as a complete one.
  if (!complete) return Buffered::kCut;
  shared_ = budget->Hold(std::move(body), 0);
  return Buffered::kWhole;
}

std::shared_ptr<const std::string> ResponseWriter::TakeSharedBody() {
  if (!shared_) shared_ = std::make_shared<const std::string>(std::move(body_));
  // A moved-from string has an unspecified value, so it is cleared; a second call then returns an
  // empty string, not null.
  body_.clear();
  return std::exchange(shared_, nullptr);
}

void ResponseWriter::Write(std::string&& data) {
  if (body_.empty() && !shared_) {
    if (status_ == 0) status_ = 200;
    body_ = std::move(data);
  } else {
    Write(std::string_view(data));
  }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  // A length set for another body would not fit this text.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const HttpRequest&) {
  Error(w, "404 page not found", 404);
}

void Redirect(ResponseWriter& w, const HttpRequest& r, const std::string& url, int code) {
  std::string target = url;
  // Only a target starting with '/' is cleaned. The query is cut off first so that dots and
  // slashes in it survive: "/a/./b/?x=../y" becomes "/a/b/?x=../y".
  if (!target.empty() && target[0] == '/') {
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = !target.empty() && target.back() == '/';
    target = cleanLexical(target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  // Read before the type is set below; asked later, it would be true for each GET and the body
  // would be left out.
  const bool had_type = w.HasHeader("Content-Type");
  // Only non-ASCII bytes are escaped, because the target may already contain escapes and their '%'
  // must not be escaped again.
  w.SetHeader("Location", gotext::PercentEscape(target, [](unsigned char c) { return c >= 0x80; }));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    const char* text = code == 301 ? "Moved Permanently" : code == 302 ? "Found" : "Redirect";
    w.Write("<a href=\"" + htmlEscape(target) + "\">" + text + "</a>.\n\n");
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanLexical(rooted);
  // cleanLexical drops a final slash, but routing tells "/a" from "/a/", so it is put back:
  // "a//b/" gives "/a/b/".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string EscapePath(std::string_view p) {
  return gotext::PercentEscape(p, shouldEscapeInPath);
}

base::Status ServeMux::Handle(const std::string& pattern, Handler handler) {
  // match calls back() on the patterns, which needs them to be non-empty.
  if (pattern.empty() || pattern[0] != '/') {
    return base::Error("http: invalid pattern " + gotext::QuoteVerbatim(pattern));
  }
  if (!handler) return base::Error("http: nil handler");
  if (routes_.count(pattern) != 0) {
    return base::Error("http: multiple registrations for " + pattern);
  }
  routes_.emplace(pattern, std::move(handler));
  return {};
}

// An exact route wins over any subtree. With "/", "/a/" and "/a/b" registered, "/a/b/c" goes to
// "/a/": "/a/b" has no final slash and matches only itself. The result points into `routes_`.
const Handler* ServeMux::match(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // The longest subtree pattern that prefixes the path.
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : routes_) {
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.compare(0, pattern.size(), pattern) == 0) {
      best = &h;
      best_len = pattern.size();
    }
  }
  return best;
}

void ServeMux::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.SetHeader("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string path = CleanPath(r.path);
  // A bare subtree path goes to the subtree, unless it has a route of its own.
  if (routes_.count(path) == 0 && routes_.count(path + "/") != 0) {
    Redirect(w, r, withQuery(path + "/", r.raw_query), 301);
    return;
  }
  // Handlers run only for paths already in clean form; "/x/../b" is first redirected to "/b", with
  // its query kept.
  if (path != r.path) {
    Redirect(w, r, withQuery(path, r.raw_query), 301);
    return;
  }
  if (const Handler* h = match(path)) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

}  // namespace server
