/*
 * Picks the reply's format and its compression from two request headers. For the format,
 * ParseAccept splits the header into entries, ByPreference orders them, and the first entry that
 * names a known format wins, with plain text as the fallback. For the encoding,
 * ParseAcceptEncoding reads a stricter grammar and the highest quality among the offers wins. The
 * parsed entries are views into the header text, so that text must outlive them.
 */
#include "expo/negotiate.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "expo/preference_order.h"
#include "gotext/trim.h"

namespace expo {
namespace {

// The pieces of a text between separators: "a,,b" has "a", "" and "b"; "" has one empty piece.
class Pieces {
 public:
  Pieces(std::string_view s, char sep) : rest_(s), sep_(sep) {}
  bool Next(std::string_view& piece) {
    // Set once the piece after the last separator is out; without it an empty rest would yield
    // empty pieces forever.
    if (done_) return false;
    const auto pos = rest_.find(sep_);
    if (pos == std::string_view::npos) {
      piece = rest_;
      done_ = true;
      return true;
    }
    piece = rest_.substr(0, pos);
    rest_.remove_prefix(pos + 1);
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

// Calls f(key, value) for each "key=value" among the parameters after a media range; pieces
// without "=" are no parameters.
template <class F>
void ForEachParam(std::string_view params, F f) {
  Pieces fields(params, ';');
  for (std::string_view field; fields.Next(field);) {
    const auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    // The key is trimmed but the value is not, so callers trim what they use.
    f(gotext::Trim(field.substr(0, eq), gotext::kSpace), field.substr(eq + 1));
  }
}

// A q-value that does not parse counts as 0.
double ParseQ(std::string_view s) {
  s = gotext::Trim(s, gotext::kSpace);
  // from_chars takes no leading plus sign, so it is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double q = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), q);
  // Leftover characters fail the whole value: "0.5x" counts as 0, not 0.5.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return q;
}

// Parameters stay unparsed text, looked up when needed: most entries of a long header are never
// looked at.
struct AcceptEntry {
  std::string_view type, subtype;
  std::string_view params;  // after the first ";"
  double q = 1.0;

  std::string_view Param(std::string_view key) const {
    // A repeated parameter: the last one counts.
    std::string_view value;
    ForEachParam(params, [&](std::string_view k, std::string_view v) {
      if (k == key) value = v;
    });
    return gotext::Trim(value, gotext::kSpace);
  }
};

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  // One entry more than there are commas is the most the header can give, so the vector does not
  // grow in the loop.
  entries.reserve(static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1);
  Pieces parts(header, ',');
  for (std::string_view part; parts.Next(part);) {
    part = gotext::Trim(part, gotext::kSpace);
    const auto semi = part.find(';');
    const auto range = part.substr(0, semi);
    AcceptEntry a;
    if (semi != std::string_view::npos) a.params = part.substr(semi + 1);
    const auto slash = range.find('/');
    a.type = gotext::Trim(range.substr(0, slash), gotext::kSpace);
    if (slash == std::string_view::npos && a.type == "*") {
      a.subtype = "*";
    } else if (slash != std::string_view::npos &&
               range.find('/', slash + 1) == std::string_view::npos) {
      a.subtype = gotext::Trim(range.substr(slash + 1), gotext::kSpace);
    } else {
      // Drops a range such as "text" or "a/b/c", and also the single empty piece of an empty
      // header, which therefore yields no entries.
      continue;
    }
    // The last "q" counts when it is repeated, as in Param; without one the quality stays 1.
    ForEachParam(a.params, [&](std::string_view key, std::string_view value) {
      if (key == "q") a.q = ParseQ(value);
    });
    entries.push_back(a);
  }
  return entries;
}

// The positions of the entries in the order they are considered in.
std::vector<size_t> ByPreference(const std::vector<AcceptEntry>& entries) {
  // Entries keep their header positions here, so the indices that come back are valid for
  // `entries`.
  std::vector<Preference> prefs;
  prefs.reserve(entries.size());
  for (const auto& a : entries) prefs.push_back({a.q, a.type == "*", a.subtype == "*"});
  return PreferenceOrder(prefs);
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

// Folds ASCII letters only, independent of the locale.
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
  // Consumes what it reads from `s`, so the caller goes on right after the number. An empty text
  // is malformed too.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return q;
  s.remove_prefix(1);
  double scale = 1;
  uint64_t n = 0;
  size_t i = 0;
  // Eighteen digits stay below 10^18, which fits in 64 bits; further digits are skipped without
  // effect. For "0.25", n is 25 and scale 100, giving 0.25.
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
    // No token where a value should start, as after a trailing comma or in an empty header, ends
    // the list.
    if (n == 0) break;
    EncodingEntry entry{s.substr(0, n)};
    s.remove_prefix(n);
    skip_space();
    if (!s.empty() && s[0] == ';') {
      s.remove_prefix(1);
      skip_space();
      // Only a quality may follow the semicolon, with no space around its "=". Breaking here drops
      // the entry too, since it has not been added yet: "gzip, br;x=1" leaves just gzip.
      if (!s.starts_with("q=")) break;
      s.remove_prefix(2);
      entry.q = ParseQuality(s);
      if (entry.q < 0) break;
    }
    entries.push_back(entry);
    skip_space();
    // Anything but a comma after an entry ends the list, but that entry is already kept.
    if (s.empty() || s[0] != ',') break;
    s.remove_prefix(1);
    skip_space();
  }
  return entries;
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "underscores";
  const auto entries = ParseAccept(accept);
  for (size_t i : ByPreference(entries)) {
    const AcceptEntry& a = entries[i];
    // A valid scheme carries over to the entries considered after it, even if its own entry
    // matches no format; an unknown or absent one leaves the last in force.
    if (auto e = a.Param("escaping"); IsEscapingScheme(e)) escaping = e;
    if (a.type == "application" && a.subtype == "vnd.google.protobuf" &&
        a.Param("proto") == "io.prometheus.client.MetricFamily") {
      // An unknown or absent encoding matches none of the three, and the search goes on with the
      // next entry.
      const auto enc = a.Param("encoding");
      if (enc == "delimited") return Make(Format::kProtoDelimited, kProtoDelimitedType, escaping);
      if (enc == "text") return Make(Format::kProtoText, kProtoTextType, escaping);
      if (enc == "compact-text") return Make(Format::kProtoCompact, kProtoCompactType, escaping);
    }
    if (a.type == "text" && a.subtype == "plain") {
      // A text entry without a version is taken as 0.0.4; with another version it is passed over.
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
  // Starts below 0 so that an entry at quality 0 still registers, while a header naming neither
  // offer leaves it at -1 and identity stands.
  double best_q = -1;
  for (const auto& [name, enc] : kOffers) {
    for (const auto& entry : entries) {
      // The comparison is strict, so on a tie the earlier offer stays: "gzip, identity" and "*"
      // both give identity, while "gzip, identity;q=0.5" gives gzip.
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
