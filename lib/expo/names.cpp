/*
 * Decides by fixed ASCII ranges, whatever the locale, whether a name is well formed, and renders
 * lists of texts in quoted form.
 */
#include "expo/names.h"
#include "gotext/quote.h"

namespace expo {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit passes anywhere but first: "a1" is valid, "1a" is not.
    if (IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Only a leading pair is refused: "_a" and "a__b" both pass.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

std::string QuoteList(const std::vector<std::string>& items) {
  const std::vector<std::string_view> views(items.begin(), items.end());
  // A vector of views matches the span overload, so this does not call itself.
  return QuoteList(views);
}

std::string QuoteList(std::span<const std::string_view> items) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += gotext::Quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace expo
