// The messages of SCRAM-SHA-256 (RFC 5802, RFC 7677) on the client's side: the client-first
// message, the server-first message read, the client-final message with its proof, and the
// server's signature checked. The exchange over the wire is in sasl_exchange.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmora/secret.h"

namespace velmora::scram {

inline constexpr std::string_view kSha256 = "SCRAM-SHA-256";
inline constexpr std::string_view kSha256Plus = "SCRAM-SHA-256-PLUS";
// The gs2 headers: no binding (client cannot bind), binding possible but the server offers none,
// and binding to the server's certificate.
inline constexpr std::string_view kGs2NoBinding = "n,,";
inline constexpr std::string_view kGs2ServerLacksBinding = "y,,";
inline constexpr std::string_view kGs2EndPoint = "p=tls-server-end-point,,";
// Random bytes of the client nonce; base64 makes 24 printable characters of them, none a ",".
inline constexpr size_t kNonceBytes = 18;

// A fresh client nonce from the CSPRNG.
base::Result<std::string> MakeNonce();

struct ServerFirst {
  std::string nonce;  // the client's nonce and the server's part after it
  std::string salt;   // decoded
  uint32_t iterations = 0;
};

// Reads a server-first message. Failures read "pq: invalid SCRAM server-first message: ...".
base::Result<ServerFirst> ParseServerFirst(std::string_view message, std::string_view client_nonce,
                                           int32_t max_iterations);

class Client {
 public:
  // `binding` is the channel-binding data that follows the gs2 header in c=: empty unless the
  // header is kGs2EndPoint. The log-in leaves `user` empty: the server takes the user of the
  // start-up message.
  Client(std::string_view gs2_header, std::string_view binding, std::string nonce,
         std::string_view user = {});

  // The gs2 header, then "n=<user>,r=<nonce>".
  std::string ClientFirst() const;

  // The salted password of the server's salt and count, for `password`, e.g. from a cache.
  using Salted =
      std::function<base::Status(std::string_view salt, uint32_t iterations, Key32& out)>;
  // Reads the server-first message and returns the client-final message with its proof. The
  // server's signature to expect is kept for CheckServerFinal.
  base::Result<std::string> ClientFinal(std::string_view server_first, int32_t max_iterations,
                                        const Salted& salted);

  // The server-final message must carry the signature that ClientFinal expects: only then does
  // the server know the password. "e=" is the server's refusal.
  base::Status CheckServerFinal(std::string_view server_final) const;

 private:
  std::string gs2_header_, binding_, nonce_, user_;
  Key32 server_signature_;
  bool have_signature_ = false;
};

}  // namespace velmora::scram
