// The message types of the frontend/backend protocol by name, and the codes that open the
// untyped messages (start-up, TLS request, cancel request).
#pragma once

#include <cstdint>

namespace velmora::wire {

// Sent by the server.
namespace backend {
inline constexpr char kAuthentication = 'R';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kNegotiateProtocolVersion = 'v';
inline constexpr char kNotice = 'N';
inline constexpr char kNotification = 'A';
inline constexpr char kError = 'E';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
inline constexpr char kDataRow = 'D';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kEmptyQuery = 'I';
inline constexpr char kParseComplete = '1';
inline constexpr char kBindComplete = '2';
inline constexpr char kParameterDescription = 't';
inline constexpr char kNoData = 'n';
// The one-byte answer to a TLS request that lets the handshake begin.
inline constexpr char kTlsAccepted = 'S';
}  // namespace backend

// Sent by the client.
namespace frontend {
inline constexpr char kQuery = 'Q';
inline constexpr char kParse = 'P';
inline constexpr char kDescribe = 'D';
inline constexpr char kBind = 'B';
inline constexpr char kExecute = 'E';
inline constexpr char kSync = 'S';
inline constexpr char kPassword = 'p';
inline constexpr char kTerminate = 'X';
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
