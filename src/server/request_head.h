// From the bytes of a request head to the request the handlers see: the request line, the
// header fields and the target split into its decoded path and raw query.
#pragma once

#include <string_view>

#include "base/result.h"
#include "server/http.h"

namespace server {

// The longest request head read: a 1 MiB header block and the request line.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// Splits a request target ("*", an absolute path or an absolute URL) into `r.path`,
// percent-decoded, and `r.raw_query`; false when it cannot be read.
bool ReadTarget(std::string_view target, HttpRequest& r);

// Why a request head could not be parsed.
inline constexpr base::ErrorCategory kRequestHeadErrors("request head");
namespace error {
inline constexpr base::ErrorKind kIncomplete(kRequestHeadErrors, 1);  // the input ends early
inline constexpr base::ErrorKind kTooLarge(kRequestHeadErrors, 2);    // the input is over its limit
inline constexpr base::ErrorKind kMalformed(kRequestHeadErrors, 3);   // the input cannot be read
}  // namespace error

// Parses one whole request head (up to and including the blank line) with the server's limits.
// The error is of kind error::kTooLarge when the head is longer than kMaxHeaderBytes,
// error::kMalformed when it is malformed or its target cannot be read, and error::kIncomplete
// when it ends early.
base::Result<HttpRequest> ParseRequestHead(std::string_view bytes);

}  // namespace server
