/*
 * Checks and decodes pieces of a URL under one of two rule sets, passed along as UrlRules.
 * ParseHost combines the parts: it finds the port, checks it, checks the characters and finally
 * decodes the escapes, so the first of these to fail decides the error. The rule set also governs
 * how offending text is quoted, through QuoteFor.
 */
#include "gotext/url.h"

#include <cstring>

#include "gotext/quote.h"

namespace gotext {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSubDelim(char c) {
  // strchr also finds the terminating NUL of its string, so '\0' has to be ruled out first.
  return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

std::string QuoteFor(UrlRules rules, std::string_view s) {
  return rules == UrlRules::kNetURL ? Quote(s) : QuoteVerbatim(s);
}

}  // namespace

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsHostChar(char c, UrlRules rules) {
  if (IsUnreserved(static_cast<unsigned char>(c)) || IsSubDelim(c) || c == ':' || c == '[' ||
      c == ']') {
    return true;
  }
  return rules == UrlRules::kNetURL &&
         (static_cast<unsigned char>(c) >= 0x80 || c == '<' || c == '>' || c == '"');
}

// Neither length nor value is limited: ":" and ":99999" both pass. A caller that needs a port
// number must still convert it and check its range.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s, UrlRules rules) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // '%' passes without a look at what follows; malformed escapes are found by PercentDecode.
    if (IsUnreserved(u) || IsSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    if (rules == UrlRules::kNetURL && u >= 0x80) continue;
    return false;
  }
  return true;
}

base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space, UrlRules rules) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        // substr stops at the end of the text, so a cut-off "%4" is quoted as just that.
        return base::Error("invalid URL escape " + QuoteFor(rules, s.substr(i, 3)));
      }
      // The decoded byte goes straight to the output and is not read again: "%2541" becomes "%41",
      // and "%2B" stays '+' even when plus_is_space is set.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> ParseHost(std::string_view host, UrlRules rules) {
  std::string_view colon_port;
  if (!host.empty() && host[0] == '[') {
    // For "[a]]:80" the last bracket leaves ":80", a valid port, while the first leaves "]:80",
    // which is refused as one.
    size_t close = rules == UrlRules::kNetURL ? host.rfind(']') : host.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!ValidOptionalPort(colon_port)) {
    return base::Error("invalid port " + QuoteFor(rules, colon_port) + " after host");
  }
  // Runs on the text before decoding, port and brackets included; they stay in the returned string
  // as well.
  for (char c : host) {
    if (IsHostChar(c, rules) || c == '%') continue;
    return base::Error("invalid character " + QuoteFor(rules, std::string_view(&c, 1)) +
                       " in host name");
  }
  return PercentDecode(host, false, rules);
}

// Escapes whatever byte it is given, 0x2F as "%2F"; which bytes need it is the caller's decision.
void AppendPercentEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace gotext
