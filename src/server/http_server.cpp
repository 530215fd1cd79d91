// The HTTP/1.1 server over Asio and Beast: a blocking accept loop and one thread per connection.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/http.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// A request body the handlers ignore is read and dropped up to this size, so that the
// connection can serve the next request; a larger one closes the connection after the reply.
constexpr uint64_t kMaxDiscardBody = 256 << 10;
// A connection that sent nothing yet counts as busy for this long when shutting down.
constexpr auto kNewConnGrace = std::chrono::seconds(5);

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int err) {
  return lowerFirst(std::strerror(err));
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits a request target into the decoded path and the raw query; none when it cannot be read.
bool parseTarget(std::string_view target, HttpRequest& r) {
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
  auto decoded = percentDecode(path);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// Go's net.SplitHostPort, with its error texts.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hp) {
  auto addrErr = [&](const char* why) { return base::Error("address " + hp + ": " + why); };
  const auto i = hp.rfind(':');
  if (i == std::string::npos) return addrErr("missing port in address");
  std::string host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
  }
  if (hp.find('[', j) != std::string::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string::npos) return addrErr("unexpected ']' in address");
  return std::make_pair(host, hp.substr(i + 1));
}

// Go's port reading: decimal with an optional sign, 0 to 65535.
std::optional<int> parsePort(const std::string& s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = std::min<int64_t>(n * 10 + (s[i] - '0'), 1 << 30);
  }
  if (neg) n = -n;
  if (n < 0 || n > 0xFFFF) return std::nullopt;
  return static_cast<int>(n);
}

std::string endpointText(const tcp::endpoint& ep, bool any_host) {
  const std::string port = std::to_string(ep.port());
  if (any_host) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
}

// A handler may end the connection by setting "Connection: close".
bool asksToClose(const ResponseWriter& w) {
  std::string v(w.Header("Connection"));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "close";
}

void writeRaw(tcp::socket& sock, const std::string& text) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(text), ec);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  enum class State { kNew, kActive, kIdle };
  struct Conn {
    int fd = -1;
    State state = State::kNew;
    steady::time_point since;
    bool closing = false;
  };

  std::string addr;
  Handler handler;
  asio::io_context ioc;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  int listen_fd = -1;
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;

  void setState(uint64_t id, State s) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second.state = s;
    it->second.since = steady::now();
    if (s == State::kIdle && shutting_down && !it->second.closing) {
      it->second.closing = true;
      ::shutdown(it->second.fd, SHUT_RDWR);
    }
    cv.notify_all();
  }

  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }

  bool stopping() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  // Closes what an orderly stop may close now; true when no connection is left.
  bool closeIdle() {
    const auto now = steady::now();
    for (auto& [id, c] : conns) {
      if (c.closing) continue;
      if (c.state == State::kIdle || (c.state == State::kNew && now - c.since > kNewConnGrace)) {
        c.closing = true;
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    return conns.empty();
  }

  void serve(tcp::socket sock, uint64_t id);
  bool serveOne(tcp::socket& sock, beast::flat_buffer& buf, uint64_t id);
};

namespace {

template <class Body>
void writeReply(tcp::socket& sock, const HttpRequest& req, ResponseWriter& w, bool keep_alive,
                boost::system::error_code& ec, typename Body::value_type body) {
  const int status = w.status();
  // Statuses without a body: 1xx, 204, 304.
  const bool body_allowed = !(status < 200 || status == 204 || status == 304);
  http::response<Body> res{static_cast<http::status>(status), req.version};
  for (const auto& [k, v] : w.headers()) {
    if (http::string_to_field(k) == http::field::connection) continue;
    res.insert(k, v);
  }
  if (!w.HasHeader("Date")) res.set(http::field::date, httpDate());
  if (body_allowed) {
    res.content_length(body.size());
    if (req.method != "HEAD") res.body() = std::move(body);
  }
  res.keep_alive(keep_alive);
  http::serializer<false, Body> sr{res};
  if (req.method == "HEAD" || !body_allowed) {
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, sr, ec);
  }
}

void sendReply(tcp::socket& sock, const HttpRequest& req, ResponseWriter& w, bool keep_alive,
               boost::system::error_code& ec) {
  // A scrape's body can be megabytes: it is moved, or sent from where it is shared.
  if (const auto shared = w.SharedBody()) {
    writeReply<http::span_body<const char>>(sock, req, w, keep_alive, ec,
                                            {shared->data(), shared->size()});
  } else {
    writeReply<http::string_body>(sock, req, w, keep_alive, ec, w.TakeBody());
  }
}

}  // namespace

bool HttpServer::Impl::serveOne(tcp::socket& sock, beast::flat_buffer& buf, uint64_t id) {
  boost::system::error_code ec;
  if (buf.size() == 0) {
    // Idle (or new) until the first byte of the next request arrives.
    const size_t n = sock.read_some(buf.prepare(4096), ec);
    if (ec) return false;
    buf.commit(n);
  }
  setState(id, State::kActive);

  http::request_parser<http::string_body> p;
  p.header_limit(kMaxHeaderBytes);
  // No limit while reading the header (the body is judged afterwards). Not boost::none: this
  // Beast version compares a length with an empty optional as "over the limit".
  p.body_limit(std::numeric_limits<uint64_t>::max());
  http::read_header(sock, buf, p, ec);
  if (ec == http::error::header_limit) {
    writeRaw(sock,
             "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    return false;
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == http::error::partial_message) {
    return false;
  }
  HttpRequest req;
  const auto& msg = p.get();
  if (!ec) {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
  }
  if (ec || req.version < 10 || !parseTarget(req.target, req)) {
    writeRaw(sock,
             "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n400 Bad Request");
    return false;
  }

  ResponseWriter w;
  handler(w, req);

  bool keep_alive = msg.keep_alive();
  // Read and drop a small body the handler left, so that the connection stays usable.
  if (!p.is_done()) {
    if (p.chunked() || !p.content_length() || *p.content_length() > kMaxDiscardBody) {
      keep_alive = false;
    } else {
      p.body_limit(kMaxDiscardBody);
      http::read(sock, buf, p, ec);
      if (ec) keep_alive = false;
    }
  }
  if (stopping()) keep_alive = false;
  if (asksToClose(w)) keep_alive = false;
  sendReply(sock, req, w, keep_alive, ec);
  return !ec && keep_alive;
}

void HttpServer::Impl::serve(tcp::socket sock, uint64_t id) {
  beast::flat_buffer buf;
  try {
    while (serveOne(sock, buf, id)) setState(id, State::kIdle);
  } catch (const std::exception&) {
    // A failing handler or allocation ends this connection only.
  }
  // After forget() no stop will touch the descriptor, so closing it cannot hit a reused one.
  forget(id);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

HttpServer::HttpServer(std::string addr, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() = default;

const std::string& HttpServer::Addr() const {
  return impl_->addr;
}

base::Status HttpServer::ListenAndServe() {
  Impl& s = *impl_;
  if (s.stopping()) return base::Error(kErrServerClosed, kCodeServerClosed);

  auto hp = splitHostPort(s.addr);
  if (!hp.ok()) return base::Error("listen tcp: " + hp.error().message);
  const auto& [host, port_text] = *hp;
  const auto port = parsePort(port_text);
  if (!port) return base::Error("listen tcp: address " + port_text + ": invalid port");

  tcp::endpoint ep;
  const bool any_host = host.empty();
  boost::system::error_code ec;
  if (any_host) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(*port));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(*port));
    } else {
      tcp::resolver resolver(s.ioc);
      auto results =
          resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return base::Error("listen tcp: lookup " + host + ": no such host");
      }
      // Like the platform's listener: the first IPv4 address, else the first one.
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }

  tcp::acceptor acceptor(s.ioc);
  auto open = [&](const tcp::endpoint& e) -> boost::system::error_code {
    boost::system::error_code oec;
    acceptor.open(e.protocol(), oec);
    if (oec) return oec;
    acceptor.set_option(asio::socket_base::reuse_address(true), oec);
    if (e.address().is_v6() && any_host) acceptor.set_option(asio::ip::v6_only(false), oec);
    return {};
  };
  ec = open(ep);
  if (ec && any_host) {
    // No IPv6 on this host: every IPv4 interface then.
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    ec = open(ep);
  }
  const std::string where = endpointText(ep, any_host);
  if (ec) return base::Error("listen tcp " + where + ": socket: " + errnoText(ec.value()));
  acceptor.bind(ep, ec);
  if (ec) return base::Error("listen tcp " + where + ": bind: " + errnoText(ec.value()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen tcp " + where + ": listen: " + errnoText(ec.value()));

  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return base::Error(kErrServerClosed, kCodeServerClosed);
    s.listen_fd = acceptor.native_handle();
  }
  auto unlisten = [&] {
    std::lock_guard lock(s.mu);
    s.listen_fd = -1;
  };

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(s.ioc);
    acceptor.accept(sock, ec);
    if (ec) {
      if (s.stopping()) {
        unlisten();
        return base::Error(kErrServerClosed, kCodeServerClosed);
      }
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      unlisten();
      return base::Error("accept tcp " + where + ": " + errnoText(ec.value()));
    }
    backoff = std::chrono::milliseconds(0);
    // Replies go out as header and body writes; do not let the second wait for an ACK.
    sock.set_option(tcp::no_delay(true), ec);
    uint64_t id;
    {
      std::lock_guard lock(s.mu);
      id = s.next_id++;
      s.conns[id] = Impl::Conn{sock.native_handle(), Impl::State::kNew, steady::now(), false};
    }
    try {
      std::thread([self = impl_, sock = std::move(sock), id]() mutable {
        self->serve(std::move(sock), id);
      }).detach();
    } catch (const std::system_error&) {
      s.forget(id);  // no thread to serve it: the socket closes with the lambda
    }
  }
}

base::Status HttpServer::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = steady::now() + timeout;
  std::unique_lock lock(s.mu);
  s.shutting_down = true;
  // Wakes the blocked accept: shutting a listening socket down makes accept() fail.
  if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
  for (;;) {
    if (s.closeIdle()) return {};
    const auto now = steady::now();
    if (now >= deadline) return base::Error(kErrDeadlineExceeded, kCodeDeadlineExceeded);
    // New connections turn closable with time, without any event: look again now and then.
    s.cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
}

}  // namespace server
