// A client of one connection to a server on 127.0.0.1, plain or TLS: it writes its input whole
// while it reads what the server sends, then closes its sending side (over TLS with a
// close_notify first) so that the server sees the end, and reads on until the server closes.
// Every wait ends at the caller's deadline; what is read is capped.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace fuzz {

using Clock = std::chrono::steady_clock;

// More than this is not read: the connection is dropped.
inline constexpr size_t kMaxReceived = 64 << 20;

struct Received {
  enum class End {
    kDeadline,  // the deadline passed first, or the cap was reached
    kClosed,    // the server closed in order: every byte it sent was read
    kReset,     // the connection was reset or broken: what came last may be lost
  };
  bool connected = false;  // over TLS: and the handshake ended well
  End end = End::kDeadline;
  std::string bytes;
};

Received ExchangePlain(int port, std::string_view input, Clock::time_point deadline);

// The TLS client's context: it takes any certificate, since the server's is a throwaway one.
class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // `input` is the session's application data.
  Received Exchange(int port, std::string_view input, Clock::time_point deadline) const;

 private:
  SSL_CTX* ctx_;
};

}  // namespace fuzz
