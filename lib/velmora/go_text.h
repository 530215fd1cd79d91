// Go-style texts that the driver's messages are worded in: quoted texts and characters, and the
// shortest float form with its reader.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

std::string GoQuote(std::string_view s);  // a double-quoted text with escapes
std::string GoQuoteByte(char c);          // a single-quoted character
std::string FormatFloat(double v);        // shortest round-trip form, exponent like Go's 'g'
// Go's strconv.ParseFloat(s, 64) for decimal input: 0 ok, 1 syntax error, 2 out of range.
int ParseFloatGo(std::string_view s, double* out);

}  // namespace velmora
