#include "base/quote.h"

namespace base {

void AppendConnValue(std::string& out, std::string_view s) {
  // Read bare, a value ends at white space, a leading quote opens a quoted value, backslashes
  // escape, and an empty value swallows the next keyword: such values go in quotes.
  const bool bare = !s.empty() && s.find_first_of(" \t\n\r\v\f'\\") == std::string_view::npos;
  if (bare) {
    out.append(s);
    return;
  }
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace base
