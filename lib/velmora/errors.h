// Error conventions shared by every part of the driver.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

inline constexpr std::string_view kBadConnText = "driver: bad connection";
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

// The kinds of error the driver makes; callers test them with the predicates below.
inline constexpr base::ErrorCategory kDriverErrors("velmora");
namespace error {
inline constexpr base::ErrorKind kBadConn(kDriverErrors, 1);  // the connection is unusable
inline constexpr base::ErrorKind kNoRows(kDriverErrors, 2);   // a query for one row found none
inline constexpr base::ErrorKind kServer(kDriverErrors, 3);   // the database server refused
}  // namespace error

// A server ErrorResponse, or a failed connect that wraps one: SqlState and FindServerError
// (server_error.h) give its SQLSTATE and record.
inline bool IsServerError(const base::Error& e) {
  return e.Is(error::kServer);
}
// This connection is unusable, retry on a new one: the pool discards the connection and retries
// the statement.
inline bool IsBadConn(const base::Error& e) {
  return e.Is(error::kBadConn);
}
// A query for one row found none.
inline bool IsNoRows(const base::Error& e) {
  return e.Is(error::kNoRows);
}

inline base::Error BadConn(std::string message = std::string(kBadConnText)) {
  return base::Error(std::move(message), error::kBadConn);
}
// "driver: bad connection", keeping what broke the connection as its cause.
inline base::Error BadConnFrom(const base::Error& cause) {
  base::Error e = BadConn();
  e.cause = std::make_shared<const base::Error>(cause);
  return e;
}
inline base::Error NoRows() {
  return base::Error(std::string(kNoRowsText), error::kNoRows);
}

// An error the driver words itself: its text begins with "pq: ".
inline base::Error Pq(std::string text) {
  return base::Error("pq: " + std::move(text));
}

}  // namespace velmora
