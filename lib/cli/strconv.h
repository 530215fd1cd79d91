// Go-style number reading and quoting, so that value errors read the way users of this kind of
// tool expect them (strconv.ParseFloat: parsing "abc": invalid syntax).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cli {

// A decimal floating-point number: optional sign, digits with an optional fraction and an
// optional exponent, or inf, infinity and nan in any case. No hexadecimal, no underscores.
base::Result<double> ParseFloat(std::string_view s);

// The integer reader of the command line: a decimal floating-point number cut toward zero
// (2.9 gives 2, 1e3 gives 1000). Values outside the signed 64-bit range are refused.
base::Result<int64_t> ParseTruncatedInt(std::string_view s);

// An operating-system failure on a path as "<op> <path>: <reason>", the reason in lower case
// ("open /x: no such file or directory").
std::string PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace cli
