// Go's number texts: strconv's integer and float readers and its shortest float form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gotext {

enum class NumError : uint8_t { kNone, kSyntax, kRange };

// strconv's reason words: "invalid syntax", "value out of range".
const char* ReasonOf(NumError e);

// strconv's whole error text: `<func>: parsing "<s>": <reason>`.
std::string NumErrorText(std::string_view func, std::string_view s, NumError e);

// Unsigned digits in `base` (2..36, letters in either case), no sign or prefix. On kRange `*out`
// is the largest value.
NumError ParseUint64(std::string_view digits, int base, uint64_t* out);

// strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits. On kRange `*out` is the
// nearest limit.
NumError ParseInt64(std::string_view s, int64_t* out);

// strconv.ParseFloat(s, 64) for decimal input: an optional sign, digits with an optional point
// and exponent, or inf, infinity (signed) and nan (unsigned) in any case; no hexadecimal, no
// underscores. An underflow reads as a signed zero; on kRange `*out` is the signed infinity.
NumError ParseFloat64(std::string_view s, double* out);

// strconv.FormatFloat(v, 'g', -1, 64), but +Inf, -Inf and NaN as the exposition writes them.
std::string FormatFloat(double v);

}  // namespace gotext
