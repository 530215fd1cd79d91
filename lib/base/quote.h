// Quoted texts: double-quoted with Go-style escapes, as error and log texts print a value with
// %q, and the single-quoted values of a keyword=value connection string.
#pragma once

#include <string>
#include <string_view>

#include "gotext/quote.h"

namespace base {

using gotext::AppendQuoted;
using gotext::Quote;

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
