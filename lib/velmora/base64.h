// Base64 with the standard alphabet and padding (RFC 4648, section 4), as the SCRAM messages
// carry their salt, proofs and channel-binding data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string Base64Encode(std::string_view bytes);
// Strict: every character from the alphabet, the length a multiple of four, at most two "="
// and only at the end, and no stray bits in the last character. None when any rule is broken.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace velmora
