#include "velmora/socket_stream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "velmora/errors.h"

namespace velmora {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Status;
using boost::system::error_code;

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

namespace {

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

}  // namespace

template <class Socket>
Result<size_t> SocketStream<Socket>::ReadSome(char* buf, size_t n) {
  return ReadSomeNow(sock_, deadline_, buf, n, std::exchange(wrote_, false));
}

template <class Socket>
Status SocketStream<Socket>::WriteAll(const char* buf, size_t n) {
  wrote_ = true;
  return WriteAllNow(sock_, deadline_, buf, n);
}

template <class Socket>
void SocketStream<Socket>::Close() {
  error_code ignored;
  sock_.close(ignored);
}

template class SocketStream<boost::asio::ip::tcp::socket>;
template class SocketStream<boost::asio::local::stream_protocol::socket>;

Result<size_t> TlsStream::ReadSome(char* buf, size_t n) {
  return ReadSomeOn(*ioc_, stream_, stream_.lowest_layer(), deadline_, buf, n,
                    stream_.native_handle());
}

Status TlsStream::WriteAll(const char* buf, size_t n) {
  return WriteAllOn(*ioc_, stream_, stream_.lowest_layer(), deadline_, buf, n,
                    stream_.native_handle());
}

void TlsStream::Close() {
  // No close_notify exchange: it could wait on a peer that is gone.
  error_code ignored;
  stream_.lowest_layer().close(ignored);
}

std::shared_ptr<x509_st> TlsStream::PeerCertificate() const {
  SSL* ssl = const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(stream_).native_handle();
  return std::shared_ptr<x509_st>(SSL_get1_peer_certificate(ssl), X509_free);
}

}  // namespace velmora
