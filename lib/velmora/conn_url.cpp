// The URL form of connection strings: reading it into settings and writing it back redacted.
#include "velmora/conn_string.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "gotext/url.h"

namespace velmora {
namespace {

using base::Error;
using base::Result;

constexpr gotext::UrlRules kRules = gotext::UrlRules::kDriver;

std::string EscapeUser(std::string_view s) {
  return gotext::PercentEscape(s, [](unsigned char c) {
    return c == '\0' || !(gotext::IsUnreserved(c) || std::strchr("$&+,;=", c) != nullptr);
  });
}

// The decoded host part written so that it decodes back to itself: every other byte is escaped,
// and so are colons and brackets when `escape_delims`.
std::string EscapeHost(std::string_view s, bool escape_delims) {
  return gotext::PercentEscape(s, [escape_delims](unsigned char c) {
    const bool delim = c == ':' || c == '[' || c == ']';
    return !gotext::IsHostChar(static_cast<char>(c), kRules) || (delim && escape_delims);
  });
}

// A query parameter's name as the query reader decodes it.
Result<std::string> QueryKey(std::string_view pair) {
  return gotext::PercentDecode(pair.substr(0, pair.find('=')), true, kRules);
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
}  // namespace

Result<Url> ParseUrlSyntax(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error("invalid control character in URL");
  }
  Url url;
  std::string_view rest = s;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.raw_fragment = std::string(rest.substr(hash + 1));
    auto frag = gotext::PercentDecode(url.raw_fragment, false, kRules);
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
      if (!gotext::ValidUserinfo(userinfo, kRules)) return Error("invalid userinfo");
      url.has_user = true;
      std::string_view user = userinfo;
      if (size_t pc = userinfo.find(':'); pc != std::string_view::npos) {
        user = userinfo.substr(0, pc);
        auto pw = gotext::PercentDecode(userinfo.substr(pc + 1), false, kRules);
        if (!pw) return pw.error();
        url.has_password = true;
        url.password = std::move(*pw);
      }
      auto u = gotext::PercentDecode(user, false, kRules);
      if (!u) return u.error();
      url.user = std::move(*u);
    }
    auto h = gotext::ParseHost(host, kRules);
    if (!h) return h.error();
    url.host = std::move(*h);
  }
  url.raw_path = std::string(rest);
  auto path = gotext::PercentDecode(rest, false, kRules);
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
    if (!gotext::ParseHost(host_part, kRules)) host_part = EscapeHost(host, true);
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
    auto value = gotext::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                                       true, kRules);
    if (!key || !value) continue;
    query.emplace(std::move(*key), std::move(*value));
  }
  for (auto& [key, value] : query) {
    // the database keyword has one stored name whichever way it is written
    settings[key == "dbname" ? "database" : key] = value;
  }
  return settings;
}

}  // namespace velmora
