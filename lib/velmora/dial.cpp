/*
 * Opens the socket for one connection attempt and wraps it as a Stream. Dial forms the address
 * with NetworkAddress, picks a Unix or TCP socket, and has ConnectWithin drive the asynchronous
 * connect on an io_context made for this dial. ConnectWithin reports through `cut` whether a time
 * limit ended the connect, and Dial tests that before the error code. A connected socket moves
 * into the stream together with its io_context.
 */
#include "velmora/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>

#include "velmora/socket_stream.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;
using boost::system::error_code;
using local = asio::local::stream_protocol;

enum class DialCut { kNone, kTimeout, kDeadline };

// Runs one asynchronous connect until the sooner of `timeout_seconds` (0: none) and `deadline`.
template <class Socket, class Endpoint>
error_code ConnectWithin(asio::io_context& ioc, Socket& sock, const Endpoint& ep,
                         int64_t timeout_seconds, const base::Deadline& deadline, DialCut& cut) {
  using Clock = base::Deadline::Clock;
  // Beyond this a limit is no limit (and the sum below cannot overflow).
  constexpr int64_t kLongest = int64_t{1} << 32;
  // A timeout of 10 puts the limit ten seconds from now; 0, a negative value or anything from 2^32
  // up gives time_point::max(), so only the deadline counts.
  const Clock::time_point limit = timeout_seconds > 0 && timeout_seconds < kLongest
                                      ? Clock::now() + std::chrono::seconds(timeout_seconds)
                                      : Clock::time_point::max();
  cut = DialCut::kNone;
  if (deadline.Expired()) {
    cut = DialCut::kDeadline;
    return asio::error::operation_aborted;
  }
  error_code result;
  bool done = false;
  ioc.restart();
  sock.async_connect(ep, [&](const error_code& ec) {
    result = ec;
    done = true;
  });
  while (!done) {
    if (deadline.Expired()) {
      cut = DialCut::kDeadline;
    } else if (Clock::now() >= limit) {
      cut = DialCut::kTimeout;
    }
    if (cut != DialCut::kNone) {
      error_code ignored;
      // Closing cancels the pending connect, but its handler still has to run: it writes to
      // `result` and `done` in this stack frame, so returning before it ran would leave it
      // dangling references.
      sock.close(ignored);
      while (!done) ioc.run_one();
      break;
    }
    ioc.run_one_until(std::min(deadline.NextWake(), limit));
  }
  return result;
}

}  // namespace

std::string NetworkAddress(const Attempt& a) {
  if (a.unix_socket()) {
    std::string dir = a.host;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // "/tmp//" with port 5432 gives "/tmp/.s.PGSQL.5432"; a lone "/" keeps its one slash and gets
    // no second.
    if (dir != "/") dir += '/';
    return dir + ".s.PGSQL." + std::to_string(a.port);
  }
  if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + std::to_string(a.port);
  return a.host + ":" + std::to_string(a.port);
}

Result<std::unique_ptr<Stream>> Dial(const Attempt& a, int64_t timeout_seconds,
                                     const base::Deadline& deadline) {
  const std::string address = NetworkAddress(a);
  // Held on the heap because the socket refers to it: the pointer can move into the stream while
  // the context's address stays the same.
  auto ioc = std::make_unique<asio::io_context>(1);
  DialCut cut = DialCut::kNone;
  std::unique_ptr<Stream> stream;
  if (a.unix_socket()) {
    local::socket sock(*ioc);
    // The test is >= because sun_path also holds the terminating NUL: an array of 108 bytes takes
    // a path of at most 107.
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
      return Error("dial unix " + address + ": socket path too long");
    }
    error_code ec =
        ConnectWithin(*ioc, sock, local::endpoint(address), timeout_seconds, deadline, cut);
    if (cut == DialCut::kDeadline) return base::DeadlineExceeded();
    if (cut == DialCut::kTimeout) return Error("dial unix " + address + ": i/o timeout");
    if (ec) return Error("dial unix " + address + ": connect: " + ErrorText(ec));
    stream = std::make_unique<UnixStream>(std::move(ioc), std::move(sock));
  } else {
    error_code ec;
    asio::ip::address ip = asio::ip::make_address(a.host, ec);
    if (ec) return Error("dial tcp " + address + ": invalid address");
    tcp::socket sock(*ioc);
    ec = ConnectWithin(*ioc, sock, tcp::endpoint(ip, a.port), timeout_seconds, deadline, cut);
    if (cut == DialCut::kDeadline) return base::DeadlineExceeded();
    if (cut == DialCut::kTimeout) return Error("dial tcp " + address + ": i/o timeout");
    if (ec) return Error("dial tcp " + address + ": connect: " + ErrorText(ec));
    int fd = sock.native_handle();
    int on = 1, period = 300;
    // The first probe goes out after 300 idle seconds, and unanswered ones repeat at the same
    // interval.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    stream = std::make_unique<TcpStream>(std::move(ioc), std::move(sock));
  }
  stream->SetDeadline(deadline);
  return stream;
}

}  // namespace velmora
