// The message types of the frontend/backend protocol by name, and the codes that open the
// untyped messages (start-up, TLS request, cancel request).
#pragma once

#include <cstdint>

namespace velmora::wire {

// Sent by the server: during log-in, at any time, and in reply to statements.
namespace backend {
inline constexpr char kAuthentication = 'R', kBackendKeyData = 'K', kNegotiateProtocolVersion = 'v';
inline constexpr char kParameterStatus = 'S', kNotice = 'N', kNotification = 'A', kError = 'E';
inline constexpr char kReadyForQuery = 'Z', kRowDescription = 'T', kDataRow = 'D',
                      kCommandComplete = 'C', kEmptyQuery = 'I', kParseComplete = '1',
                      kBindComplete = '2', kParameterDescription = 't', kNoData = 'n';
// The one-byte answer to a TLS request that lets the handshake begin.
inline constexpr char kTlsAccepted = 'S';
}  // namespace backend

// Sent by the client.
namespace frontend {
inline constexpr char kQuery = 'Q', kParse = 'P', kDescribe = 'D', kBind = 'B', kExecute = 'E',
                      kSync = 'S', kPassword = 'p', kTerminate = 'X';
// What a Describe asks about: a prepared statement (not a portal).
inline constexpr char kDescribeStatement = 'S';
}  // namespace frontend

// Major 3, minor 51: the server's own protocol number, not the 3.0 of plain PostgreSQL.
inline constexpr int32_t kProtocolVersion = 196659;
inline constexpr int32_t kTlsRequestCode = 80877103;
inline constexpr int32_t kCancelRequestCode = 80877102;

// Format codes of parameters and result columns.
inline constexpr int16_t kTextFormat = 0;
inline constexpr int16_t kBinaryFormat = 1;

}  // namespace velmora::wire
