#include "velmora/conn_string.h"

#include <algorithm>

#include "gotext/trim.h"

namespace velmora {
namespace {

using base::Error;
using base::Result;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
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
  std::string_view keyword = gotext::Trim(s.substr(pos, eq - pos), gotext::kAsciiSpace);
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
