#include "velmora/dial.h"

#include <utility>  // before Asio, see the build notes

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>

#include "velmora/errors.h"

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

// Blocking operations on any Asio stream.
template <class S>
Result<size_t> ReadSomeOn(S& s, char* buf, size_t n, SSL* ssl) {
  error_code ec;
  size_t got = s.read_some(asio::buffer(buf, n), ec);
  if (ec) return ssl ? TlsError(ec, ssl) : Error(ErrorText(ec));
  return got;
}

template <class S>
Status WriteAllOn(S& s, const char* buf, size_t n, SSL* ssl) {
  error_code ec;
  asio::write(s, asio::buffer(buf, n), ec);
  if (ec) return ssl ? TlsError(ec, ssl) : Error(ErrorText(ec));
  return {};
}

class TcpStream final : public Stream {
 public:
  TcpStream(std::unique_ptr<asio::io_context> ioc, tcp::socket sock)
      : ioc_(std::move(ioc)), sock_(std::move(sock)) {}
  ~TcpStream() override { Close(); }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    return ReadSomeOn(sock_, buf, n, nullptr);
  }
  Status WriteAll(const char* buf, size_t n) override { return WriteAllOn(sock_, buf, n, nullptr); }
  void Close() override {
    error_code ignored;
    sock_.close(ignored);
  }

  std::unique_ptr<asio::io_context> ioc_;
  tcp::socket sock_;
};

class UnixStream final : public Stream {
 public:
  UnixStream(std::unique_ptr<asio::io_context> ioc, local::socket sock)
      : ioc_(std::move(ioc)), sock_(std::move(sock)) {}
  ~UnixStream() override { Close(); }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    return ReadSomeOn(sock_, buf, n, nullptr);
  }
  Status WriteAll(const char* buf, size_t n) override { return WriteAllOn(sock_, buf, n, nullptr); }
  void Close() override {
    error_code ignored;
    sock_.close(ignored);
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  local::socket sock_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<asio::ssl::context> ctx,
            tcp::socket sock)
      : ioc_(std::move(ioc)), ctx_(std::move(ctx)), stream_(std::move(sock), *ctx_) {}
  ~TlsStream() override { Close(); }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    return ReadSomeOn(stream_, buf, n, stream_.native_handle());
  }
  Status WriteAll(const char* buf, size_t n) override {
    return WriteAllOn(stream_, buf, n, stream_.native_handle());
  }
  void Close() override {
    // No close_notify exchange: it could wait on a peer that is gone.
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

// Runs one asynchronous connect with an optional time limit; true when it finished in time.
template <class Socket, class Endpoint>
error_code ConnectWithin(asio::io_context& ioc, Socket& sock, const Endpoint& ep,
                         int64_t timeout_seconds, bool& timed_out) {
  error_code result = asio::error::would_block;
  sock.async_connect(ep, [&](const error_code& ec) { result = ec; });
  if (timeout_seconds > 0) {
    ioc.run_for(std::chrono::seconds(timeout_seconds));
  } else {
    ioc.run();
  }
  timed_out = false;
  if (result == asio::error::would_block) {
    timed_out = true;
    error_code ignored;
    sock.close(ignored);
    ioc.restart();
    ioc.run();
  }
  ioc.restart();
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

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  if (IsIpLiteral(host)) return std::vector<std::string>{host};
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

Result<std::unique_ptr<Stream>> Dial(const Attempt& a, int64_t timeout_seconds) {
  const std::string address = NetworkAddress(a);
  auto ioc = std::make_unique<asio::io_context>(1);
  bool timed_out = false;
  if (a.unix_socket()) {
    local::socket sock(*ioc);
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
      return Error("dial unix " + address + ": socket path too long");
    }
    error_code ec = ConnectWithin(*ioc, sock, local::endpoint(address), timeout_seconds, timed_out);
    if (timed_out) return Error("dial unix " + address + ": i/o timeout");
    if (ec) return Error("dial unix " + address + ": connect: " + ErrorText(ec));
    return std::unique_ptr<Stream>(std::make_unique<UnixStream>(std::move(ioc), std::move(sock)));
  }
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(a.host, ec);
  if (ec) return Error("dial tcp " + address + ": invalid address");
  tcp::socket sock(*ioc);
  ec = ConnectWithin(*ioc, sock, tcp::endpoint(ip, a.port), timeout_seconds, timed_out);
  if (timed_out) return Error("dial tcp " + address + ": i/o timeout");
  if (ec) return Error("dial tcp " + address + ": connect: " + ErrorText(ec));
  int fd = sock.native_handle();
  int on = 1, period = 300;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(ioc), std::move(sock)));
}

Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<Stream> plain, const TlsConfig& tls) {
  auto* tcp_stream = dynamic_cast<TcpStream*>(plain.get());
  if (tcp_stream == nullptr) return Error("pq: TLS is only available over TCP");
  static constexpr char kRequest[8] = {0, 0, 0, 8, 0x04, static_cast<char>(0xd2), 0x16, 0x2f};
  if (Status st = plain->WriteAll(kRequest, sizeof kRequest); !st) return st.error();
  char answer = 0;
  auto got = plain->ReadSome(&answer, 1);
  if (!got) return got.error();
  if (answer != 'S') {
    plain->Close();
    return Error("pq: SSL is not enabled on the server");
  }

  auto stream = std::make_unique<TlsStream>(std::move(tcp_stream->ioc_), MakeContext(tls),
                                            std::move(tcp_stream->sock_));
  // The emptied plain stream must go before the I/O context it referred to can.
  plain.reset();
  SSL* ssl = stream->stream().native_handle();
  if (tls.verify == TlsVerify::kFull) {
    if (IsIpLiteral(tls.server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
      SSL_set1_host(ssl, tls.server_name.c_str());
    }
  }
  error_code ec;
  stream->stream().handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    Error e = TlsError(ec, ssl);
    stream->Close();
    return e;
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velmora
