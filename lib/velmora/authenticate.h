// The authentication exchange of the log-in: one AuthenticationRequest answered by the method
// its code names, then the server's verdict. The replies themselves are computed in auth.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace velmora {

struct LoginParams;
struct Session;

// The codes of an AuthenticationRequest.
enum class AuthCode : int32_t {
  kOk = 0,
  kCleartextPassword = 3,
  kMd5Password = 5,
  kGss = 7,
  kGssContinue = 8,
  kSha256 = 10,     // the SHA-256 family, by stored method; or PostgreSQL's SASL request
  kMd5Sha256 = 11,  // MD5 over SHA-256; SASL continue inside a SASL exchange
  kSm3 = 13,
};

// How the server stored the password, sent after codes 10 and 13.
enum class StoredMethod : int32_t {
  kPlain = 0,
  kMd5 = 1,
  kSha256 = 2,
  kSm3 = 3,
};

// Sizes of the request fields.
inline constexpr size_t kRandomCodeSize = 64;  // hexadecimal text
inline constexpr size_t kTokenSize = 8;        // hexadecimal text
inline constexpr size_t kSaltSize = 4;

// Answers the AuthenticationRequest in `body` and, when a reply was sent, reads the server's
// verdict, which must be AuthenticationOk. A code-10 body that lists mechanism names opens a
// SASL exchange (sasl_exchange.h) instead of Velmora's SHA-256 family. With
// channel_binding=require every way in that is not SCRAM-SHA-256-PLUS is refused. Failure texts
// begin with "pq: "; an ErrorResponse (a wrong password) fails with the server's error.
base::Status Authenticate(Session& session, std::string_view body, const LoginParams& params);

}  // namespace velmora
