// Password replies of the log-in methods: MD5, the SHA-256 and SM3 proofs and MD5 over SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::auth {

enum class ProofHash { kSha256, kSm3 };

// "md5" + hex(md5(hex(md5(password + user)) + salt)): 35 characters.
std::string Md5Reply(std::string_view user, std::string_view password, std::string_view salt4);

// The 64-character lowercase hexadecimal proof: PBKDF2-HMAC-SHA1 over the decoded random code,
// then a client key whose hash (SHA-256 or SM3) signs the decoded token.
base::Result<std::string> Proof(std::string_view password, std::string_view random_code,
                                std::string_view token, int32_t iterations, ProofHash hash);

// "md5" + 32 characters for the MD5-over-SHA-256 method.
base::Result<std::string> Md5OverSha256Reply(std::string_view password,
                                             std::string_view random_code, std::string_view salt4);

// Lowercase hexadecimal, two digits per byte.
std::string HexLower(std::string_view bytes);
// Decodes hexadecimal digits of either case; false on an odd length or a non-digit.
bool HexDecode(std::string_view hex, std::string* out);

}  // namespace velmora::auth
