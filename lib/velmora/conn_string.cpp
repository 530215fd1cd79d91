#include "velmora/conn_string.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora {
namespace {

using base::Error;
using base::Result;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Only doubled backslashes and backslash-quote are escapes; any other backslash stays.
std::string UnescapeValue(std::string_view raw) {
  return ReplaceAll(ReplaceAll(std::string(raw), "\\\\", "\\"), "\\'", "'");
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(char c) {
  return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0';
}

// Decodes %XX escapes; `plus_is_space` for query components.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Error("invalid URL escape " + Quote(bad));
      }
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

void AppendEscaped(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string EscapeUser(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c) || std::strchr("$&+,;=", c) != nullptr) {
      if (c != '\0') {
        out += static_cast<char>(c);
        continue;
      }
    }
    AppendEscaped(out, c);
  }
  return out;
}

// What a host part may hold as it stands; '%' only as the start of an escape.
bool IsHostChar(char c) {
  return IsUnreserved(static_cast<unsigned char>(c)) || IsSubDelim(c) || c == ':' || c == '[' ||
         c == ']';
}

// The decoded host part written so that it decodes back to itself: every other byte is escaped,
// and so are colons and brackets when `escape_delims`.
std::string EscapeHost(std::string_view s, bool escape_delims) {
  std::string out;
  for (char c : s) {
    const bool delim = c == ':' || c == '[' || c == ']';
    if (IsHostChar(c) && !(delim && escape_delims)) {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A query parameter's name as the query reader decodes it.
Result<std::string> QueryKey(std::string_view pair) {
  return PercentDecode(pair.substr(0, pair.find('=')), true);
}

// The query as written, but with the value of every "password" parameter masked.
std::string MaskQueryPasswords(std::string_view query) {
  std::string out;
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (auto key = QueryKey(pair); key && *key == "password") {
      out.append(pair.substr(0, pair.find('=')));
      out += "=xxxxx";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  }
  for (char c : host) {
    if (IsHostChar(c) || c == '%') continue;
    return Error("invalid character " + Quote(std::string(1, c)) + " in host name");
  }
  return PercentDecode(host, false);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || IsSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return false;
  }
  return true;
}

bool IsIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
    return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

// The extent of the value at the start of `s` by the reading rules: its size, quotes included,
// and what is wrong with it; a faulty value runs to the end of `s`.
struct ValueExtent {
  size_t size;
  const char* fault = nullptr;
};

ValueExtent ScanValue(std::string_view s) {
  if (!s.empty() && s.front() == '\'') {
    // a backslash takes the next character with it, whatever it is
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\'') return {i + 1};
      if (s[i] == '\\') ++i;
    }
    return {s.size(), "unterminated quoted string in connection info string"};
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsSpace(s[i])) return {i};
    if (s[i] == '\\' && ++i == s.size()) return {s.size(), "invalid backslash"};
  }
  return {s.size()};
}

// One keyword=value pair as written, its escapes not yet undone.
struct Pair {
  std::string_view keyword;  // white space removed at both ends
  std::string_view raw;      // the value without its quotes
  size_t end;                // offset just past the value, closing quote included
};

// Reads the pair at s[pos...] and moves pos past it and past the white-space character that
// ends a bare value (that character belongs to no one).
Result<Pair> ReadPair(std::string_view s, size_t& pos) {
  size_t eq = s.find('=', pos);
  if (eq == std::string_view::npos) return Error("invalid dsn");
  std::string_view keyword = TrimSpace(s.substr(pos, eq - pos));
  if (keyword.empty()) return Error("invalid dsn");
  size_t start = eq + 1;
  while (start < s.size() && IsSpace(s[start])) ++start;
  ValueExtent value = ScanValue(s.substr(start));
  if (value.fault) return Error(value.fault);
  Pair pair{keyword, s.substr(start, value.size), start + value.size};
  pos = pair.end;
  if (value.size > 0 && s[start] == '\'') {
    pair.raw = pair.raw.substr(1, value.size - 2);
  } else if (pos < s.size()) {
    ++pos;
  }
  return pair;
}

// Masks, whole, the value of every keyword ending in "password" as the driver reads the string,
// however it is quoted or escaped and whatever the values before it hold. A malformed pair ends
// the reading and leaves `read_whole` false.
std::string MaskKeywordPasswords(std::string_view s, bool& read_whole) {
  std::string out;
  size_t copied = 0;
  read_whole = true;
  for (size_t pos = 0; pos < s.size();) {
    auto pair = ReadPair(s, pos);
    if (!pair) {
      read_whole = false;
      break;
    }
    if (!pair->keyword.ends_with("password")) continue;
    const size_t begin = static_cast<size_t>(pair->keyword.data() - s.data()) +
                         pair->keyword.size() - std::string_view("password").size();
    out.append(s.substr(copied, begin - copied));
    out += "password=xxxxx";
    copied = pair->end;
  }
  out.append(s.substr(copied));
  return out;
}

// Masks what the plain textual rules below would let through: blanks around "=", escaped quotes
// inside a quoted password, an escaped blank in an unquoted one, and colons inside the password
// of a URL's user information. For ordinary strings the result is the same as theirs.
std::string MaskLeniently(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find("password", pos);
    if (hit == std::string_view::npos) break;
    size_t i = hit + 8;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      out.append(s.substr(pos, hit + 8 - pos));
      pos = hit + 8;
      continue;
    }
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    i += ScanValue(s.substr(i)).size;
    out.append(s.substr(pos, hit - pos));
    out += "password=xxxxx";
    pos = i;
  }
  out.append(s.substr(pos));

  // scheme://user:secret@host: everything from the first colon of the user information to the
  // last "@" of the authority.
  size_t scheme_end = out.find("://");
  if (scheme_end != std::string::npos && scheme_end > 0 &&
      out.find_first_of(" \t\n\r\v\f=") > scheme_end) {
    size_t auth = scheme_end + 3;
    size_t auth_end = out.find_first_of("/?#", auth);
    if (auth_end == std::string::npos) auth_end = out.size();
    size_t at = out.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at != std::string::npos && at >= auth) {
      size_t colon = out.find(':', auth);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon, at + 1 - colon, ":xxxxxx@");
      }
    }
  }
  return out;
}

}  // namespace

bool IsUrlForm(std::string_view s) {
  for (std::string_view scheme : {"postgres://", "postgresql://", "velmora://", "feldra://"}) {
    if (s.starts_with(scheme)) return true;
  }
  return false;
}

Result<Settings> ParseKeywordValue(std::string_view s) {
  Settings settings;
  for (size_t pos = 0; pos < s.size();) {
    auto pair = ReadPair(s, pos);
    if (!pair) return pair.error();
    std::string key(pair->keyword);
    if (key == "dbname") key = "database";
    settings[key] = UnescapeValue(pair->raw);
  }
  return settings;
}

Result<Url> ParseUrlSyntax(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error("invalid control character in URL");
  }
  Url url;
  std::string_view rest = s;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.raw_fragment = std::string(rest.substr(hash + 1));
    auto frag = PercentDecode(url.raw_fragment, false);
    if (!frag) return frag.error();
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error("missing protocol scheme");
  url.scheme = std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
      url.has_user = true;
      std::string_view user = userinfo;
      if (size_t pc = userinfo.find(':'); pc != std::string_view::npos) {
        user = userinfo.substr(0, pc);
        auto pw = PercentDecode(userinfo.substr(pc + 1), false);
        if (!pw) return pw.error();
        url.has_password = true;
        url.password = std::move(*pw);
      }
      auto u = PercentDecode(user, false);
      if (!u) return u.error();
      url.user = std::move(*u);
    }
    auto h = ParseHost(host);
    if (!h) return h.error();
    url.host = std::move(*h);
  }
  url.raw_path = std::string(rest);
  auto path = PercentDecode(rest, false);
  if (!path) return path.error();
  url.path = std::move(*path);
  return url;
}

std::string Url::Redacted() const {
  std::string out = scheme + ":";
  // Without user and host, "//" may only stand before a path that starts with "/": before any
  // other it would make the path's first segment a host.
  if (has_user || !host.empty() || raw_path.starts_with('/')) {
    out += "//";
    if (has_user) {
      out += EscapeUser(user);
      if (has_password) out += ":xxxxx";
      out += '@';
    }
    // Colons and brackets stand as they are, unless one that was escaped would then read as a
    // port or an address (h%3Ax).
    std::string host_part = EscapeHost(host, false);
    if (!ParseHost(host_part)) host_part = EscapeHost(host, true);
    out += host_part;
  }
  out += raw_path;
  if (has_query) out += "?" + MaskQueryPasswords(raw_query);
  if (!raw_fragment.empty()) out += "#" + raw_fragment;
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Error("address " + std::string(hp) + ": " + why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::move(host), std::string(hp.substr(i + 1)));
}

Result<Settings> ParseUrl(std::string_view s) {
  auto parsed = ParseUrlSyntax(s);
  if (!parsed) return parsed.error();
  const Url& url = *parsed;
  Settings settings;
  if (url.has_user) {
    settings["user"] = url.user;
    if (url.has_password) settings["password"] = url.password;
  }

  std::vector<std::string> hosts, ports;
  std::string_view list = url.host;
  while (true) {
    size_t comma = list.find(',');
    std::string_view elem = list.substr(0, comma);
    if (!elem.empty()) {
      std::string bare = StripBrackets(elem);
      if (IsIpAddress(bare) || elem.find(':') == std::string_view::npos) {
        hosts.push_back(std::move(bare));
      } else {
        auto split = SplitHostPort(elem);
        if (!split) {
          return Error::Wrap("failed to split host:port in '" + std::string(elem) +
                                 "', err: " + split.error().message,
                             split.error());
        }
        hosts.push_back(split->first);
        if (!split->second.empty()) ports.push_back(split->second);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!hosts.empty()) settings["host"] = Join(hosts);
  if (!ports.empty()) settings["port"] = Join(ports);

  std::string_view db = url.path;
  while (!db.empty() && db.front() == '/') db.remove_prefix(1);
  if (!db.empty()) settings["database"] = std::string(db);

  // Query parameters: the first value of each name counts; a pair that cannot be decoded is
  // dropped, as a lenient query reader does.
  std::map<std::string, std::string> query;
  std::string_view q = url.raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryKey(pair);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    query.emplace(std::move(*key), std::move(*value));
  }
  for (auto& [key, value] : query) {
    // the database keyword has one stored name whichever way it is written
    settings[key == "dbname" ? "database" : key] = value;
  }
  return settings;
}

std::string MaskConnString(std::string_view s) {
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) {
    if (auto url = ParseUrlSyntax(s)) return url->Redacted();
  }
  // Masked first as the driver reads it, so that each password goes whole; the lenient pass is
  // for what a malformed string hides from that reading.
  std::string text(s);
  bool read_whole = false;
  if (!IsUrlForm(s)) text = MaskKeywordPasswords(s, read_whole);
  if (!read_whole) text = MaskLeniently(text);
  // password='...' (a quoted value without quotes inside)
  {
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t hit = text.find("password='", pos);
      if (hit == std::string::npos) break;
      size_t close = text.find('\'', hit + 10);
      if (close == std::string::npos) {
        out.append(text, pos, hit + 1 - pos);
        pos = hit + 1;
        continue;
      }
      out.append(text, pos, hit - pos);
      out += "password=xxxxx";
      pos = close + 1;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  // password=<anything up to a blank>
  {
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t hit = text.find("password=", pos);
      if (hit == std::string::npos) break;
      size_t end = text.find(' ', hit + 9);
      if (end == std::string::npos) end = text.size();
      out.append(text, pos, hit - pos);
      out += "password=xxxxx";
      pos = end;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  // user:secret@ in a URL
  {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t hit = text.find(':', pos);
      if (hit == std::string::npos) break;
      size_t end = hit + 1;
      while (end < text.size() && text[end] != ':' && text[end] != '@') ++end;
      if (end < text.size() && text[end] == '@' && end > hit + 1) {
        out.append(text, pos, hit - pos);
        out += ":xxxxxx@";
        pos = end + 1;
      } else {
        out.append(text, pos, hit + 1 - pos);
        pos = hit + 1;
      }
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace velmora
