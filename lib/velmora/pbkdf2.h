// PBKDF2 with HMAC-SHA-256 (RFC 8018) for one 32-byte block, the salted password of SCRAM,
// computed in slices that each look at the log-in deadline, so that a server asking for many
// iterations cannot hold the log-in past it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/secret.h"

namespace velmora {

// Iterations computed between two looks at the deadline.
inline constexpr uint32_t kPbkdf2Slice = 1024;

// Fails with base::DeadlineExceeded once `deadline` has passed, at the latest one slice late.
base::Status Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                          const base::Deadline& deadline, Key32& out);

}  // namespace velmora
