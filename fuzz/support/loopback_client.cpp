#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/unique_fd.h"
#include "support/marker.h"

namespace fuzz {
namespace {

constexpr size_t kReadPiece = 64 << 10;
// TLS records carry at most this much.
constexpr size_t kTlsPiece = 16 << 10;

using Fd = base::UniqueFd;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A non-blocking socket connected to 127.0.0.1:`port`, or -1.
int Connect(int port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The input's last piece and the close behind it go out at once, not after an ACK.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    if (err == EINPROGRESS && Wait(fd, POLLOUT, deadline)) {
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Appends what was read; false once the cap is reached.
bool Keep(Received& r, const char* data, size_t n) {
  r.bytes.append(data, n);
  return r.bytes.size() < kMaxReceived;
}

}  // namespace

Received ExchangePlain(int port, std::string_view input, Clock::time_point deadline) {
  Received r;
  const Fd fd(Connect(port, deadline));
  if (fd.get() < 0) return r;
  r.connected = true;
  size_t sent = 0;
  bool writing = true;
  auto sendingDone = [&] {
    ::shutdown(fd.get(), SHUT_WR);
    writing = false;
  };
  if (input.empty()) sendingDone();
  bool reset = false;
  std::string piece(kReadPiece, '\0');
  while (Wait(fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), deadline)) {
    const ssize_t n = ::recv(fd.get(), piece.data(), piece.size(), 0);
    if (n > 0 && !Keep(r, piece.data(), static_cast<size_t>(n))) return r;
    if (n == 0) {
      r.end = reset ? Received::End::kReset : Received::End::kClosed;
      return r;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      r.end = Received::End::kReset;
      return r;
    }
    if (!writing) continue;
    const ssize_t m = ::send(fd.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (m > 0) {
      sent += static_cast<size_t>(m);
      if (sent == input.size()) sendingDone();
    } else if (m < 0 && errno != EAGAIN && errno != EINTR) {
      // The connection was reset: the kernel reports that once, here, and the reads after it
      // end as if closed in order, with whatever it had not delivered lost.
      reset = true;
      writing = false;
    }
  }
  return r;
}

TlsClient::TlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
  if (!ctx_) Fail("cannot make a TLS client context");
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The server closes the TCP connection without a close_notify: that end reads as an orderly
  // one, a reset as a failure.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsClient::~TlsClient() {
  SSL_CTX_free(ctx_);
}

Received TlsClient::Exchange(int port, std::string_view input, Clock::time_point deadline) const {
  Received r;
  const Fd fd(Connect(port, deadline));
  if (fd.get() < 0) return r;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return r;
  // The poll events an operation that did not finish waits for; 0 when it failed for good.
  auto waitsFor = [&](int rc) -> short {
    const int e = SSL_get_error(ssl.get(), rc);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
  };
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const short events = waitsFor(rc);
    if (events == 0 || !Wait(fd.get(), events, deadline)) return r;
  }
  r.connected = true;

  size_t sent = 0;
  bool writing = true;
  bool reset = false;
  std::string piece(kReadPiece, '\0');
  for (;;) {
    bool moved = false;
    short events = 0;
    if (writing && sent < input.size()) {
      const int n = SSL_write(ssl.get(), input.data() + sent,
                              static_cast<int>(std::min(input.size() - sent, kTlsPiece)));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        moved = true;
      } else if (const short e = waitsFor(n); e != 0) {
        events |= e;
      } else {
        reset = true;  // as over plain TCP
        writing = false;
      }
    }
    if (writing && sent == input.size()) {
      const int rc = SSL_shutdown(ssl.get());
      if (rc >= 0) {
        ::shutdown(fd.get(), SHUT_WR);
        writing = false;
        moved = true;
      } else if (const short e = waitsFor(rc); e != 0) {
        events |= e;
      } else {
        writing = false;
      }
    }
    const int n = SSL_read(ssl.get(), piece.data(), static_cast<int>(piece.size()));
    if (n > 0) {
      if (!Keep(r, piece.data(), static_cast<size_t>(n))) return r;
      moved = true;
    } else {
      const int e = SSL_get_error(ssl.get(), n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
      } else {
        r.end =
            e == SSL_ERROR_ZERO_RETURN && !reset ? Received::End::kClosed : Received::End::kReset;
        return r;
      }
    }
    if (!moved && !Wait(fd.get(), events, deadline)) return r;
  }
}

}  // namespace fuzz
