#include "expo/negotiate.h"

#include <charconv>
#include <utility>
#include <vector>

namespace expo {
namespace {

struct AcceptEntry {
  std::string_view type, subtype;
  double q = 1.0;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::string_view Param(std::string_view key) const {
    // A repeated parameter: the last one counts.
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return {};
  }
};

std::string_view Trim(std::string_view s, std::string_view chars = " ") {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A q-value that does not parse counts as 0.
double ParseQ(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double q = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), q);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return q;
}

// Higher quality first; among equals a concrete type before a wildcard.
bool Prefer(const AcceptEntry& a, const AcceptEntry& b) {
  if (a.q > b.q) return true;
  if (a.type != "*" && b.type == "*") return true;
  if (a.subtype != "*" && b.subtype == "*") return true;
  return false;
}

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  for (auto part : Split(header, ',')) {
    part = Trim(part);
    const auto fields = Split(part, ';');
    const auto range = Split(fields[0], '/');
    AcceptEntry a;
    a.type = Trim(range[0]);
    if (range.size() == 1 && a.type == "*") {
      a.subtype = "*";
    } else if (range.size() == 2) {
      a.subtype = Trim(range[1]);
    } else {
      continue;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      const auto eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = Trim(fields[i].substr(0, eq));
      const auto value = fields[i].substr(eq + 1);
      if (key == "q") {
        a.q = ParseQ(value);
      } else {
        a.params.emplace_back(key, Trim(value));
      }
    }
    entries.push_back(std::move(a));
  }
  // Insertion order keeps equally preferred entries in the order the client listed them.
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && Prefer(entries[j], entries[j - 1]); --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
  return entries;
}

bool IsEscapingScheme(std::string_view s) {
  return s == "allow-utf-8" || s == "underscores" || s == "dots" || s == "values";
}

Negotiated Make(Format f, std::string_view type, std::string_view escaping) {
  Negotiated n;
  n.format = f;
  n.content_type.reserve(type.size() + 12 + escaping.size());
  n.content_type += type;
  n.content_type += "; escaping=";
  n.content_type += escaping;
  return n;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "0", "1", "0.xyz" or "1.xyz"; negative when malformed.
double ParseQuality(std::string_view& s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return q;
  s.remove_prefix(1);
  double scale = 1;
  uint64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 18; ++i) {
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  s.remove_prefix(i);
  return q + static_cast<double>(n) / scale;
}

struct EncodingEntry {
  std::string_view value;
  double q = 1;
};

// A malformed entry ends the list; what was read before it stands.
std::vector<EncodingEntry> ParseAcceptEncoding(std::string_view s) {
  std::vector<EncodingEntry> entries;
  auto skip_space = [&] {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  };
  skip_space();
  while (true) {
    size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    if (n == 0) break;
    EncodingEntry entry{s.substr(0, n)};
    s.remove_prefix(n);
    skip_space();
    if (!s.empty() && s[0] == ';') {
      s.remove_prefix(1);
      skip_space();
      if (!s.starts_with("q=")) break;
      s.remove_prefix(2);
      entry.q = ParseQuality(s);
      if (entry.q < 0) break;
    }
    entries.push_back(entry);
    skip_space();
    if (s.empty() || s[0] != ',') break;
    s.remove_prefix(1);
    skip_space();
  }
  return entries;
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "underscores";
  for (const auto& a : ParseAccept(accept)) {
    if (auto e = a.Param("escaping"); IsEscapingScheme(e)) escaping = e;
    if (a.type == "application" && a.subtype == "vnd.google.protobuf" &&
        a.Param("proto") == "io.prometheus.client.MetricFamily") {
      const auto enc = a.Param("encoding");
      if (enc == "delimited") return Make(Format::kProtoDelimited, kProtoDelimitedType, escaping);
      if (enc == "text") return Make(Format::kProtoText, kProtoTextType, escaping);
      if (enc == "compact-text") return Make(Format::kProtoCompact, kProtoCompactType, escaping);
    }
    if (a.type == "text" && a.subtype == "plain") {
      const auto ver = a.Param("version");
      if (ver.empty() || ver == "0.0.4") return Make(Format::kText, kTextType, escaping);
    }
  }
  return Make(Format::kText, kTextType, escaping);
}

Encoding NegotiateEncoding(std::string_view accept_encoding) {
  static constexpr std::pair<std::string_view, Encoding> kOffers[] = {
      {"identity", Encoding::kIdentity}, {"gzip", Encoding::kGzip}};
  const auto entries = ParseAcceptEncoding(accept_encoding);
  Encoding best = Encoding::kIdentity;
  double best_q = -1;
  for (const auto& [name, enc] : kOffers) {
    for (const auto& entry : entries) {
      if (entry.q > best_q && (entry.value == "*" || EqualFold(entry.value, name))) {
        best_q = entry.q;
        best = enc;
      }
    }
  }
  // A winner at quality 0 is refused by the client: send the reply as it is.
  if (best_q == 0) return Encoding::kIdentity;
  return best;
}

}  // namespace expo
