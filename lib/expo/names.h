// Checks and quoting for names and texts that enter the exposition.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace expo {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with the reserved "__".
bool IsValidLabelName(std::string_view name);

// ["a" "b"], each quoted with gotext::Quote
std::string QuoteList(std::span<const std::string_view> items);
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace expo
