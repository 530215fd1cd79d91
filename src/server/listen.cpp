/*
 * Turns a "host:port" text into an open, bound and listening TCP acceptor. Listen splits the text,
 * reads the port, picks an endpoint from the literal address or a blocking name lookup, then goes
 * through open, bind and listen in that order. Each stage stops at its first failure and names
 * itself in the error text. The where field is filled before the first socket error can be
 * reported, since those messages use it.
 */
#include "server/listen.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Go's net.SplitHostPort, with its error texts.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hp) {
  // Captures hp by reference, so each message quotes the whole address as it was given.
  auto addrErr = [&](const char* why) { return base::Error("address " + hp + ": " + why); };
  // The last colon separates the port. For "[::1]:9187" that is index 5, just after the bracket at
  // 4, giving host "::1" and port "9187".
  const auto i = hp.rfind(':');
  if (i == std::string::npos) return addrErr("missing port in address");
  std::string host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // The port's colon must directly follow the bracket. "[::1]:80:90" has a colon there but a
    // later one too, hence too many colons; "[::1]80:90" has none there, hence a missing port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The stray-bracket searches below start past the pair already accepted: the opening one from
    // index 1, the closing one from just after its match. Without brackets both start at 0.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Catches an IPv6 literal without brackets: "::1" splits at index 1, leaving ":" as the host.
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
  }
  if (hp.find('[', j) != std::string::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string::npos) return addrErr("unexpected ']' in address");
  return std::make_pair(host, hp.substr(i + 1));
}

// Go's port reading: decimal with an optional sign, 0 to 65535.
std::optional<int> parsePort(const std::string& s) {
  // An address such as "localhost:" therefore means port 0, which lets the system choose a free
  // port at bind.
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
    // Digits only, so service names such as "http" are refused.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Capping at 2^30 keeps a long digit string from overflowing: the largest intermediate value
    // is about 1.07e10, which fits in 64 bits, and the cap is still far above 65535 and so
    // refused.
    n = std::min<int64_t>(n * 10 + (s[i] - '0'), 1 << 30);
  }
  if (neg) n = -n;
  // Checked after the sign is applied: "-0" gives 0 and is accepted, "-1" is refused.
  if (n < 0 || n > 0xFFFF) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  const std::string port = std::to_string(ep.port());
  // The brackets keep the address's own colons apart from the one before the port, so
  // splitHostPort can read the result back.
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Result<Listener> Listen(const asio::any_io_executor& executor, const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return base::Error("listen tcp: " + hp.error().message);
  const auto& [host, port_text] = *hp;
  const auto port = parsePort(port_text);
  if (!port) return base::Error("listen tcp: address " + port_text + ": invalid port");

  tcp::endpoint ep;
  const bool any_host = host.empty();
  boost::system::error_code ec;
  if (any_host) {
    // The IPv6 wildcard also takes IPv4 clients once v6_only is off, so one socket can cover both
    // families.
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(*port));
  } else {
    // Literals are tried first, so an IP address never causes a lookup. A failure here only means
    // that the host is a name.
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(*port));
    } else {
      tcp::resolver resolver(executor);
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

  Listener l{tcp::acceptor(executor), {}};
  auto open = [&](const tcp::endpoint& e) -> boost::system::error_code {
    boost::system::error_code oec;
    l.acceptor.open(e.protocol(), oec);
    if (oec) return oec;
    l.acceptor.set_option(asio::socket_base::reuse_address(true), oec);
    // Must come before bind, because the system does not allow the change on a bound socket. An
    // explicit IPv6 address keeps the system's default.
    if (e.address().is_v6() && any_host) l.acceptor.set_option(asio::ip::v6_only(false), oec);
    return {};
  };
  ec = open(ep);
  if (ec && any_host) {
    // No IPv6 on this host: every IPv4 interface then.
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    ec = open(ep);
  }
  // Built from the requested endpoint, so port 0 appears as ":0" and not as the port the system
  // picks.
  l.where = any_host ? ":" + std::to_string(ep.port()) : EndpointText(ep);
  if (ec) return base::Error("listen tcp " + l.where + ": socket: " + ErrnoText(ec.value()));
  l.acceptor.bind(ep, ec);
  if (ec) return base::Error("listen tcp " + l.where + ": bind: " + ErrnoText(ec.value()));
  l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen tcp " + l.where + ": listen: " + ErrnoText(ec.value()));
  return l;
}

}  // namespace server
