/*
 * Decides whether a text can serve as an http or https URI. ValidateURI has ReadRequestURI take
 * the text apart, which checks the authority and path on the way and returns just the scheme;
 * ValidateURI then compares that scheme and words the errors. Nothing is normalized or handed back
 * to the caller but a status.
 */
#include "utils/http.h"

#include <string>

#include "gotext/quote.h"
#include "gotext/url.h"

namespace utils {
namespace {

// A request URI split into what the check needs; reading fails with the reader's reason.
struct RequestURI {
  std::string scheme;  // lower case, empty for an absolute path
};

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr gotext::UrlRules kRules = gotext::UrlRules::kNetURL;

// Percent escapes must be complete: "%" and two hexadecimal digits.
base::Status CheckEscapes(std::string_view s) {
  if (auto d = gotext::PercentDecode(s, false, kRules); !d.ok()) return d.error();
  return {};
}

// Splits at the last "@", so in "a@b@host" the userinfo to be judged is "a@b" and the host is
// "host".
base::Status CheckAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!gotext::ValidUserinfo(authority.substr(0, at), kRules)) {
      return base::Error("net/url: invalid userinfo");
    }
    if (auto s = CheckEscapes(authority.substr(0, at)); !s.ok()) return s;
    authority = authority.substr(at + 1);
  }
  if (auto h = gotext::ParseHost(authority, kRules); !h.ok()) return h.error();
  return {};
}

// The order matters: control characters are looked for in the whole text, query included, before
// anything is cut off.
base::Result<RequestURI> ReadRequestURI(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error("net/url: invalid control character in URL");
    }
  }
  if (raw.empty()) return base::Error("empty url");
  RequestURI uri;
  // "*" reads without error but has no scheme, so ValidateURI still refuses it as unsupported.
  if (raw == "*") return uri;

  // Scheme: a letter, then letters, digits, "+", "-" or "."; ended by ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      uri.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : uri.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.empty() || rest[0] != '/') {
    if (!uri.scheme.empty()) return uri;  // opaque form, as in mailto:x
    return base::Error("invalid URI for request");
  }
  // Without a scheme, a leading "//" is just the start of a path.
  if (!uri.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = CheckAuthority(authority); !s.ok()) return s.error();
    rest = path;
  }
  if (auto s = CheckEscapes(rest); !s.ok()) return s.error();
  return uri;
}

}  // namespace

base::Status ValidateURI(std::string_view uri) {
  auto read = ReadRequestURI(uri);
  if (!read.ok()) {
    const base::Error& reason = read.error();
    base::Error parse("parse " + gotext::Quote(uri) + ": " + reason.message);
    return base::Error::Wrap("invalid URI format: " + parse.message, parse);
  }
  // An absolute path such as "/metrics" reads well but leaves the scheme empty, so it falls
  // through to the error.
  if (read->scheme == "http" || read->scheme == "https") return {};
  return base::Error("unsupported scheme: " + read->scheme);
}

}  // namespace utils
