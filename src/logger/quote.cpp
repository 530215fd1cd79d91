/*
 * Appends a value bare only once every byte has passed, so one odd byte quotes the whole value; an
 * empty value appends nothing.
 */
#include "logger/quote.h"

#include "gotext/quote.h"

namespace logger {
void AppendValue(std::string& out, std::string_view v) {
  for (char ch : v) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '.' || ch == '/' || ch == '@' || ch == '^' || ch == '_' ||
              ch == '+';
    if (!ok) {
      gotext::AppendQuoted(out, v);
      return;
    }
  }
  out.append(v);
}

}  // namespace logger
