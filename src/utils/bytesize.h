// Byte sizes written for people ("10MB", "1,000 KiB", "1.5 gib") read into a byte count.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace utils {

// The leading digits, points and commas make the number (commas dropped); an optional unit
// follows after optional blanks, in any case: b, k/kb, ki/kib, m/mb, mi/mib, ... up to e/eb,
// ei/eib. Fractions of a byte are cut off. Errors: the number reader's
// (strconv.ParseFloat: parsing "": invalid syntax), "unhandled size name: xb",
// "too large: <text>" for 2^64 or more.
base::Result<uint64_t> ParseBytes(std::string_view text);

}  // namespace utils
