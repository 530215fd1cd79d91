// Go-style texts that the driver's messages are worded in; the rules live in lib/gotext.
#pragma once

#include <string>
#include <string_view>

#include "gotext/numbers.h"
#include "gotext/quote.h"

namespace velmora {

inline std::string GoQuote(std::string_view s) {  // a double-quoted text with escapes
  return gotext::Quote(s);
}
inline std::string GoQuoteByte(char c) {  // a single-quoted character
  return gotext::QuoteByte(c);
}
using gotext::FormatFloat;  // shortest round-trip form, exponent like Go's 'g'

}  // namespace velmora
