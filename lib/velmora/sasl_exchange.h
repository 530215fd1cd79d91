// The SASL log-in of PostgreSQL: the request of code 10 whose body lists mechanism names, then
// SCRAM-SHA-256 (or -PLUS, bound to the TLS channel) over SASLInitialResponse, SASL continue
// (code 11), SASLResponse, SASL final (code 12) and AuthenticationOk. Velmora's own use of codes
// 10 and 11 stays in authenticate.cpp.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

struct LoginParams;
struct Session;

// The auth codes of the exchange.
inline constexpr int32_t kSaslCode = 10;
inline constexpr int32_t kSaslContinueCode = 11;
inline constexpr int32_t kSaslFinalCode = 12;
// The server's messages of the exchange are refused above this size.
inline constexpr size_t kMaxSaslMessage = 64 * 1024;

// The mechanism names when `rest` (the request body after the code) is one or more non-empty
// NUL-terminated names followed by an empty one and nothing else; none otherwise (a Velmora
// stored-method integer begins with a 0 byte).
std::optional<std::vector<std::string_view>> SaslMechanisms(std::string_view rest);

// Runs the exchange up to and including AuthenticationOk. The server's signature is checked
// before AuthenticationOk is taken. Every read, write and the key derivation end by the
// stream's deadline.
base::Status SaslLogIn(Session& session, const std::vector<std::string_view>& mechanisms,
                       const LoginParams& params);

}  // namespace velmora
