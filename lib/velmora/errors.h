// Error conventions shared by every part of the driver.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

inline constexpr std::string_view kBadConnText = "driver: bad connection";
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

// A server ErrorResponse, or a failed connect that wraps one: `code` is the SQLSTATE and
// FindServerError (server_error.h) gives the record.
inline bool IsServerError(const base::Error& e) {
  return e.Is(base::ErrorKind::kServer);
}
// This connection is unusable, retry on a new one: the pool discards the connection and retries
// the statement.
inline bool IsBadConn(const base::Error& e) {
  return e.Is(base::ErrorKind::kBadConn);
}
// A query for one row found none.
inline bool IsNoRows(const base::Error& e) {
  return e.Is(base::ErrorKind::kNoRows);
}

inline base::Error BadConn(std::string message = std::string(kBadConnText)) {
  return base::Error(std::move(message), base::ErrorKind::kBadConn);
}
// "driver: bad connection", keeping what broke the connection as its cause.
inline base::Error BadConnFrom(const base::Error& cause) {
  base::Error e = BadConn();
  e.cause = std::make_shared<const base::Error>(cause);
  return e;
}
inline base::Error NoRows() {
  return base::Error(std::string(kNoRowsText), base::ErrorKind::kNoRows);
}

// An error the driver words itself: its text begins with "pq: ".
inline base::Error Pq(std::string text) {
  return base::Error("pq: " + std::move(text));
}

}  // namespace velmora
