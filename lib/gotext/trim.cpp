/*
 * Finds the first and last bytes outside the blank set and returns the span between them, without
 * copying.
 */
#include "gotext/trim.h"

namespace gotext {

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

}  // namespace gotext
