// The host part of a URL and its percent escapes. Two readings live here because two callers
// must keep theirs: the scrape-URI check reads as Go's net/url does (bytes from 0x80 up and
// < > " allowed in a host, the last ']' closes an address, texts quoted with %q), while the
// driver's connection URLs have always been read more strictly (RFC 3986 characters only, the
// first ']' closes, texts shown as written).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gotext {

enum class UrlRules : uint8_t { kNetURL, kDriver };

// unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
bool IsUnreserved(unsigned char c);

// A character a host part may hold as it stands ('%' aside, which starts an escape).
bool IsHostChar(char c, UrlRules rules);

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view colon_port);

// The characters user information may hold unescaped.
bool ValidUserinfo(std::string_view s, UrlRules rules);

// Decodes %XX escapes; `plus_is_space` for query components. Error: "invalid URL escape "%zz"".
base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space, UrlRules rules);

// Checks a host part ("name", "name:port", "[addr]:port") and decodes its escapes. Errors:
// "missing ']' in host", "invalid port ":x" after host", "invalid character " " in host name"
// and the escape error.
base::Result<std::string> ParseHost(std::string_view host, UrlRules rules);

// "%XX" with upper-case hexadecimal digits.
void AppendPercentEscaped(std::string& out, unsigned char c);

// `s` with every byte for which `escape(c)` holds written as "%XX"; each caller's set of bytes
// to escape is its own (a path, a user name, a host, a Location header).
template <class Escape>
std::string PercentEscape(std::string_view s, Escape escape) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (escape(c)) {
      AppendPercentEscaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace gotext
