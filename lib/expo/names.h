// Checks and quoting for names and texts that enter the exposition.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace expo {

// The text rules the library's checks and error texts use, gotext's own: well-formed UTF-8 (no
// overlong forms, surrogates or code points past U+10FFFF) and the quoting of values.
using gotext::Quote;
using gotext::ValidUtf8;

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with the reserved "__".
bool IsValidLabelName(std::string_view name);

// ["a" "b"]
std::string QuoteList(std::span<const std::string_view> items);
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace expo
