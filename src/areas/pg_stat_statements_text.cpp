#include <re2/re2.h>

#include "areas/pg_stat_statements.h"

namespace areas {

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view CutAtCharacter(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  // A continuation byte (10xxxxxx) at the cut belongs to a character begun before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool MentionsPassword(std::string_view text) {
  static const RE2 kPassword("(?i)\\bpassword\\b");
  return RE2::PartialMatch(text, kPassword);
}

}  // namespace areas
