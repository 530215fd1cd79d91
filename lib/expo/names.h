// Checks and quoting for names and texts that enter the exposition.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace expo {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view s);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with the reserved "__".
bool IsValidLabelName(std::string_view name);

// A double-quoted, escaped rendering for error texts: printable text stays, quotes, backslashes
// and control characters are escaped, bytes that are not UTF-8 appear as \xNN.
std::string Quote(std::string_view s);
// ["a" "b"]
std::string QuoteList(std::span<const std::string_view> items);
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace expo
