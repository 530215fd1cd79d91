// Quoted texts: double-quoted with Go-style escapes, as error and log texts print a value with
// %q, and the single-quoted values of a keyword=value connection string.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends s in double quotes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes that are not valid
// UTF-8 and for control characters, \uNNNN or \UNNNNNNNN for other characters that do not print.
void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Appends s as a value of a keyword=value connection string, so that the driver reads back
// exactly s: bare when it can stand alone, otherwise in single quotes with \' and \\ escapes
// (an empty value, white space, a quote or a backslash).
void AppendConnValue(std::string& out, std::string_view s);

inline std::string QuoteConnValue(std::string_view s) {
  std::string out;
  AppendConnValue(out, s);
  return out;
}

}  // namespace base
