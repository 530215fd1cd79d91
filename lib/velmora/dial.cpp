#include "velmora/dial.h"

#include <utility>  // before Asio, see the build notes

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>

#include "velmora/errors.h"
#include "velmora/message_types.h"
#include "velmora/wire.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;
using base::Status;
using boost::system::error_code;
using local = asio::local::stream_protocol;

std::string ErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  std::string text = ec.message();
  // System texts read "connection refused", as the rest of the driver's errors do.
  if (ec.category() == boost::system::system_category() && !text.empty() && text[0] >= 'A' &&
      text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Texts of TLS failures: server alerts read "remote error: <alert>".
Error TlsError(const error_code& ec, SSL* ssl) {
  if (ec.category() == asio::error::get_ssl_category()) {
    unsigned long code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    int reason = ERR_GET_REASON(code);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      int alert = reason - SSL_AD_REASON_OFFSET;
      std::string text = std::string("remote error: ") + SSL_alert_desc_string_long(alert);
      // The pool retries a connection refused this way on a fresh one.
      if (alert == SSL_AD_HANDSHAKE_FAILURE) return BadConn(text);
      return Error(text);
    }
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
      long result = SSL_get_verify_result(ssl);
      if (result != X509_V_OK) {
        return Error(std::string("tls: failed to verify certificate: ") +
                     X509_verify_cert_error_string(result));
      }
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error(std::string("tls: ") + buf);
  }
  if (ec == asio::ssl::error::stream_truncated) return Error("EOF");
  return Error(ErrorText(ec));
}

// One asynchronous operation run on the stream's own I/O context until it completes or the
// deadline passes; the deadline is read again every slice, since another thread may bring it
// forward. A cut operation is cancelled and its handler still runs before this returns, so
// nothing is left in flight; one that completed as the deadline passed keeps its result (bytes
// read are never dropped).
struct OpResult {
  error_code ec;
  size_t n = 0;
  bool done = false;
  bool cut = false;
};

template <class Start, class Cancel>
OpResult RunBounded(asio::io_context& ioc, const base::Deadline& deadline, Start start,
                    Cancel cancel) {
  OpResult r;
  ioc.restart();
  start([&r](const error_code& ec, size_t n) {
    r.ec = ec;
    r.n = n;
    r.done = true;
  });
  while (!r.done) {
    if (deadline.Expired()) {
      cancel();
      while (!r.done) ioc.run_one();
      r.cut = r.ec == asio::error::operation_aborted;
      break;
    }
    ioc.run_one_until(deadline.NextWake());
  }
  return r;
}

Error IoError(const error_code& ec, SSL* ssl) {
  return ssl ? TlsError(ec, ssl) : Error(ErrorText(ec));
}

template <class S, class Socket>
Result<size_t> ReadSomeOn(asio::io_context& ioc, S& s, Socket& sock, const base::Deadline& d,
                          char* buf, size_t n, SSL* ssl) {
  if (d.Expired()) return base::DeadlineExceeded();
  OpResult r = RunBounded(
      ioc, d, [&](auto h) { s.async_read_some(asio::buffer(buf, n), std::move(h)); },
      [&] {
        error_code ignored;
        sock.cancel(ignored);
      });
  if (r.cut) return base::DeadlineExceeded();
  if (r.ec) return IoError(r.ec, ssl);
  return r.n;
}

// A plain socket is read and written by its system calls, non-blocking, waiting in poll() only
// when a call would block: a round through the io_context (its reactor, its timer, a second
// speculative call) for every message costs more than the message. A wait is cut into slices so
// that a deadline brought forward ends it.
bool WaitReady(int fd, short events, const base::Deadline& d) {
  for (;;) {
    if (d.Expired()) return false;
    const auto slice =
        std::chrono::ceil<std::chrono::milliseconds>(d.NextWake() - base::Deadline::Clock::now());
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 0)));
    if (rc > 0) return true;  // ready, or an error the next call reports
    if (rc < 0 && errno != EINTR) return true;
  }
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

// `after_write`: the peer was just sent something, so its answer cannot be there yet: the wait
// comes first instead of a call that is sure to find nothing.
template <class Socket>
Result<size_t> ReadSomeNow(Socket& sock, const base::Deadline& d, char* buf, size_t n,
                           bool after_write) {
  error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return IoError(ec, nullptr);
  if (after_write && !WaitReady(sock.native_handle(), POLLIN, d)) {
    return base::DeadlineExceeded();
  }
  for (;;) {
    if (d.Expired()) return base::DeadlineExceeded();
    const size_t got = sock.read_some(asio::buffer(buf, n), ec);
    if (!ec) return got;
    if (!WouldBlock(ec)) return IoError(ec, nullptr);
    if (!WaitReady(sock.native_handle(), POLLIN, d)) return base::DeadlineExceeded();
  }
}

template <class Socket>
Status WriteAllNow(Socket& sock, const base::Deadline& d, const char* buf, size_t n) {
  error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return IoError(ec, nullptr);
  while (n > 0) {
    if (d.Expired()) return base::DeadlineExceeded();
    const size_t put = sock.write_some(asio::buffer(buf, n), ec);
    if (!ec) {
      buf += put;
      n -= put;
      continue;
    }
    if (!WouldBlock(ec)) return IoError(ec, nullptr);
    if (!WaitReady(sock.native_handle(), POLLOUT, d)) return base::DeadlineExceeded();
  }
  return {};
}

template <class S, class Socket>
Status WriteAllOn(asio::io_context& ioc, S& s, Socket& sock, const base::Deadline& d,
                  const char* buf, size_t n, SSL* ssl) {
  if (d.Expired()) return base::DeadlineExceeded();
  OpResult r = RunBounded(
      ioc, d, [&](auto h) { asio::async_write(s, asio::buffer(buf, n), std::move(h)); },
      [&] {
        error_code ignored;
        sock.cancel(ignored);
      });
  if (r.cut) return base::DeadlineExceeded();
  if (r.ec) return IoError(r.ec, ssl);
  return {};
}

class TcpStream final : public Stream {
 public:
  TcpStream(std::unique_ptr<asio::io_context> ioc, tcp::socket sock)
      : ioc_(std::move(ioc)), sock_(std::move(sock)) {}
  ~TcpStream() override { Close(); }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    return ReadSomeNow(sock_, deadline_, buf, n, std::exchange(wrote_, false));
  }
  Status WriteAll(const char* buf, size_t n) override {
    wrote_ = true;
    return WriteAllNow(sock_, deadline_, buf, n);
  }
  void Close() override {
    error_code ignored;
    sock_.close(ignored);
  }

  std::unique_ptr<asio::io_context> ioc_;
  tcp::socket sock_;
  bool wrote_ = false;  // since the last read
};

class UnixStream final : public Stream {
 public:
  UnixStream(std::unique_ptr<asio::io_context> ioc, local::socket sock)
      : ioc_(std::move(ioc)), sock_(std::move(sock)) {}
  ~UnixStream() override { Close(); }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    return ReadSomeNow(sock_, deadline_, buf, n, std::exchange(wrote_, false));
  }
  Status WriteAll(const char* buf, size_t n) override {
    wrote_ = true;
    return WriteAllNow(sock_, deadline_, buf, n);
  }
  void Close() override {
    error_code ignored;
    sock_.close(ignored);
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  local::socket sock_;
  bool wrote_ = false;  // since the last read
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<asio::ssl::context> ctx,
            tcp::socket sock)
      : ioc_(std::move(ioc)), ctx_(std::move(ctx)), stream_(std::move(sock), *ctx_) {}
  ~TlsStream() override { Close(); }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    return ReadSomeOn(*ioc_, stream_, stream_.lowest_layer(), deadline_, buf, n,
                      stream_.native_handle());
  }
  Status WriteAll(const char* buf, size_t n) override {
    return WriteAllOn(*ioc_, stream_, stream_.lowest_layer(), deadline_, buf, n,
                      stream_.native_handle());
  }
  void Close() override {
    // No close_notify exchange: it could wait on a peer that is gone.
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  // The client handshake, by the stream's deadline.
  Status Handshake() {
    SSL* ssl = stream_.native_handle();
    if (deadline_.Expired()) return base::DeadlineExceeded();
    OpResult r = RunBounded(
        *ioc_, deadline_,
        [&](auto h) {
          stream_.async_handshake(asio::ssl::stream_base::client,
                                  [h](const error_code& ec) mutable { h(ec, 0); });
        },
        [&] {
          error_code ignored;
          stream_.lowest_layer().cancel(ignored);
        });
    if (r.cut) return base::DeadlineExceeded();
    if (r.ec) return TlsError(r.ec, ssl);
    return {};
  }
  SSL* ssl() { return stream_.native_handle(); }
  bool Secure() const override { return true; }
  std::shared_ptr<x509_st> PeerCertificate() const override {
    SSL* ssl = const_cast<asio::ssl::stream<tcp::socket>&>(stream_).native_handle();
    return std::shared_ptr<x509_st>(SSL_get1_peer_certificate(ssl), X509_free);
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

enum class DialCut { kNone, kTimeout, kDeadline };

// Runs one asynchronous connect until the sooner of `timeout_seconds` (0: none) and `deadline`.
template <class Socket, class Endpoint>
error_code ConnectWithin(asio::io_context& ioc, Socket& sock, const Endpoint& ep,
                         int64_t timeout_seconds, const base::Deadline& deadline, DialCut& cut) {
  using Clock = base::Deadline::Clock;
  // Beyond this a limit is no limit (and the sum below cannot overflow).
  constexpr int64_t kLongest = int64_t{1} << 32;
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
      sock.close(ignored);
      while (!done) ioc.run_one();
      break;
    }
    ioc.run_one_until(std::min(deadline.NextWake(), limit));
  }
  return result;
}

bool IsIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::unique_ptr<asio::ssl::context> MakeContext(const TlsConfig& tls) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  if (tls.verify == TlsVerify::kNone) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else {
    if (tls.roots.empty()) {
      SSL_CTX_set_default_verify_paths(c);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(c);
      for (const auto& root : tls.roots) X509_STORE_add_cert(store, root.get());
    }
    // Any given root is a trust anchor, also one that is not self-signed.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_purpose(c, X509_PURPOSE_SSL_SERVER);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  if (tls.client_cert && tls.client_key) {
    SSL_CTX_use_certificate(c, tls.client_cert.get());
    for (const auto& extra : tls.client_chain) SSL_CTX_add1_chain_cert(c, extra.get());
    SSL_CTX_use_PrivateKey(c, tls.client_key.get());
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

namespace {

// Lookups on helper threads, across the process (see kMaxLookupsInFlight). Process-wide on
// purpose: stuck lookups pile up across every pool of the process, not per pool.
std::atomic<int> g_lookups_in_flight{0};

// Shared by the caller and the helper thread, so that the helper can finish safely after the
// caller gave up.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<std::vector<std::string>>> result;
};

Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + reason);
  }
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                             const base::Deadline& deadline) {
  return ResolveHostWith(host, deadline, SystemLookup);
}

Result<std::vector<std::string>> ResolveHostWith(const std::string& host,
                                                 const base::Deadline& deadline, LookupFn lookup) {
  if (IsIpLiteral(host)) return std::vector<std::string>{host};
  if (deadline.Expired()) return base::DeadlineExceeded();
  if (g_lookups_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    g_lookups_in_flight.fetch_sub(1);
    return Error("lookup " + host + ": too many lookups in flight");
  }
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, lookup = std::move(lookup)] {
      auto r = lookup(host);
      {
        std::lock_guard lock(pending->mu);
        pending->result.emplace(std::move(r));
        pending->done = true;
      }
      pending->cv.notify_all();
      g_lookups_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_lookups_in_flight.fetch_sub(1);
    return Error("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(pending->mu);
  if (!deadline.Wait(pending->cv, lock, [&] { return pending->done; })) {
    return base::DeadlineExceeded();
  }
  return std::move(*pending->result);
}

int LookupsInFlight() {
  return g_lookups_in_flight.load();
}

std::string NetworkAddress(const Attempt& a) {
  if (a.unix_socket()) {
    std::string dir = a.host;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != "/") dir += '/';
    return dir + ".s.PGSQL." + std::to_string(a.port);
  }
  if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + std::to_string(a.port);
  return a.host + ":" + std::to_string(a.port);
}

Result<std::unique_ptr<Stream>> Dial(const Attempt& a, int64_t timeout_seconds,
                                     const base::Deadline& deadline) {
  const std::string address = NetworkAddress(a);
  auto ioc = std::make_unique<asio::io_context>(1);
  DialCut cut = DialCut::kNone;
  std::unique_ptr<Stream> stream;
  if (a.unix_socket()) {
    local::socket sock(*ioc);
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
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    stream = std::make_unique<TcpStream>(std::move(ioc), std::move(sock));
  }
  stream->SetDeadline(deadline);
  return stream;
}

Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<Stream> plain, const TlsConfig& tls) {
  auto* tcp_stream = dynamic_cast<TcpStream*>(plain.get());
  if (tcp_stream == nullptr) return Pq("TLS is only available over TCP");
  wire::Writer request;
  request.BeginUntyped();
  request.Int32(wire::kTlsRequestCode);
  request.End();
  if (Status st = plain->WriteAll(request.data().data(), request.data().size()); !st) {
    return st.error();
  }
  char answer = 0;
  auto got = plain->ReadSome(&answer, 1);
  if (!got) return got.error();
  if (answer != wire::backend::kTlsAccepted) {
    plain->Close();
    return Pq("SSL is not enabled on the server");
  }

  auto stream = std::make_unique<TlsStream>(std::move(tcp_stream->ioc_), MakeContext(tls),
                                            std::move(tcp_stream->sock_));
  stream->SetDeadline(plain->deadline());
  // The emptied plain stream must go before the I/O context it referred to can.
  plain.reset();
  SSL* ssl = stream->ssl();
  if (tls.verify == TlsVerify::kFull) {
    if (IsIpLiteral(tls.server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
      SSL_set1_host(ssl, tls.server_name.c_str());
    }
  }
  if (Status st = stream->Handshake(); !st) {
    stream->Close();
    return st.error();
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velmora
