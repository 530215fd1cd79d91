// Error conventions shared by every part of the driver.
#pragma once

#include <string>

#include "base/result.h"

namespace velmora {

// `code` of an error that means "this connection is unusable, retry on a new one": the pool
// discards the connection and retries the statement.
inline constexpr const char* kBadConnCode = "velmora:bad-conn";

// A server ErrorResponse carries its SQLSTATE in `code` (five characters); every other error of
// the driver has either an empty code or kBadConnCode.
inline bool IsServerError(const base::Error& e) {
  return e.code.size() == 5;
}
inline bool IsBadConn(const base::Error& e) {
  return e.code == kBadConnCode;
}

inline base::Error BadConn(std::string message) {
  return base::Error(std::move(message), kBadConnCode);
}

// An error the driver words itself: its text begins with "pq: ".
inline base::Error Pq(std::string text) {
  return base::Error("pq: " + std::move(text));
}

}  // namespace velmora
