// The password as SCRAM uses it: normalised by SASLprep (RFC 4013), or, when SASLprep refuses
// it (invalid UTF-8, a prohibited character, a bidirectional-text fault), the bytes as given,
// which is what the server does with the password it stores, so both sides agree.
#pragma once

#include <string_view>

#include "velmora/secret.h"

namespace velmora {

// Fills `out` with the password to hash. An ASCII password is used as it is: SASLprep maps no
// ASCII character, and prohibits only the control characters, which then stay as given anyway.
void PreparePassword(std::string_view password, SecretText& out);

}  // namespace velmora
