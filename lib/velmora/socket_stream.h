// The stream objects of a dialled connection: plain TCP and Unix sockets, and TLS over TCP, each
// owning the I/O context its socket runs on; and the texts of their I/O failures. Only for the
// driver's dialling and TLS files: it includes Asio, which costs every file that includes it
// seconds to compile (callers see velmora/stream.h).
#pragma once

#include <utility>  // before Asio, see the build notes

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/stream.h"

namespace velmora {

// A system or Asio error as the driver words it: "EOF", or the message starting in lower case
// ("connection refused").
std::string ErrorText(const boost::system::error_code& ec);

// Texts of TLS failures: server alerts read "remote error: <alert>" (a handshake-failure alert
// is a BadConn error), a failed verification "tls: failed to verify certificate: <reason>".
base::Error TlsError(const boost::system::error_code& ec, SSL* ssl);

// One asynchronous operation run on the stream's own I/O context until it completes or the
// deadline passes; the deadline is read again every slice, since another thread may bring it
// forward. A cut operation is cancelled and its handler still runs before this returns, so
// nothing is left in flight; one that completed as the deadline passed keeps its result (bytes
// read are never dropped).
struct OpResult {
  boost::system::error_code ec;
  size_t n = 0;
  bool done = false;
  bool cut = false;
};

template <class Start, class Cancel>
OpResult RunBounded(boost::asio::io_context& ioc, const base::Deadline& deadline, Start start,
                    Cancel cancel) {
  OpResult r;
  ioc.restart();
  start([&r](const boost::system::error_code& ec, size_t n) {
    r.ec = ec;
    r.n = n;
    r.done = true;
  });
  while (!r.done) {
    if (deadline.Expired()) {
      cancel();
      while (!r.done) ioc.run_one();
      r.cut = r.ec == boost::asio::error::operation_aborted;
      break;
    }
    ioc.run_one_until(deadline.NextWake());
  }
  return r;
}

// A plain socket is read and written by its system calls, non-blocking, waiting in poll() only
// when a call would block (see socket_stream.cpp).
template <class Socket>
class SocketStream final : public Stream {
 public:
  SocketStream(std::unique_ptr<boost::asio::io_context> ioc, Socket sock)
      : ioc_(std::move(ioc)), sock_(std::move(sock)) {}
  ~SocketStream() override { Close(); }
  base::Result<size_t> ReadSome(char* buf, size_t n) override;
  base::Status WriteAll(const char* buf, size_t n) override;
  void Close() override;

  // A TCP one is taken over by the TLS stream that StartTls makes of it.
  std::unique_ptr<boost::asio::io_context> ioc_;
  Socket sock_;
  bool wrote_ = false;  // since the last read
};

using TcpStream = SocketStream<boost::asio::ip::tcp::socket>;
using UnixStream = SocketStream<boost::asio::local::stream_protocol::socket>;

// Read and written through Asio's SSL stream on the stream's own I/O context, by its deadline.
class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<boost::asio::io_context> ioc,
            std::unique_ptr<boost::asio::ssl::context> ctx, boost::asio::ip::tcp::socket sock)
      : ioc_(std::move(ioc)), ctx_(std::move(ctx)), stream_(std::move(sock), *ctx_) {}
  ~TlsStream() override { Close(); }
  base::Result<size_t> ReadSome(char* buf, size_t n) override;
  base::Status WriteAll(const char* buf, size_t n) override;
  void Close() override;
  // The client handshake, by the stream's deadline (with the TLS set-up, in tls_client.cpp).
  base::Status Handshake();
  SSL* ssl() { return stream_.native_handle(); }
  bool Secure() const override { return true; }
  std::shared_ptr<x509_st> PeerCertificate() const override;

 private:
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace velmora
