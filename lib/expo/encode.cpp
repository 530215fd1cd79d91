#include "expo/encode.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/memory.h"
#include "expo/metrics.pb.h"

namespace expo {
namespace {

namespace pb = io::prometheus::client;

// Help texts: backslash and line feed are escaped, double quotes stay.
void AppendHelp(std::string& out, std::string_view v) {
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline char* PutBytes(char* p, uint8_t tag, std::string_view s) {
  *p++ = static_cast<char>(tag);
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline size_t BytesFieldLen(size_t n) {
  return 1 + VarintLen(n) + n;
}

// Wire tags (field number << 3 | wire type) of the fields written here.
constexpr uint8_t kFamilyName = 0x0A, kFamilyHelp = 0x12, kFamilyType = 0x18, kFamilyMetric = 0x22;
constexpr uint8_t kMetricLabel = 0x0A, kMetricGauge = 0x12, kMetricCounter = 0x1A;
constexpr uint8_t kLabelName = 0x0A, kLabelValue = 0x12;
// The value of a Gauge and of a Counter message alike, the only field written of either.
constexpr uint8_t kValueField = 0x09;
constexpr size_t kValueLen = 1 + 8;

pb::MetricType ProtoType(MetricType t) {
  return t == MetricType::kCounter ? pb::COUNTER : pb::GAUGE;
}

// The field of a Metric that holds its value.
uint8_t ValueMessageTag(MetricType t) {
  return t == MetricType::kCounter ? kMetricCounter : kMetricGauge;
}

pb::MetricFamily ToProto(const Family& f) {
  pb::MetricFamily mf;
  mf.set_name(f.name);
  mf.set_help(f.help);
  mf.set_type(ProtoType(f.type));
  for (const auto& s : f.samples) {
    auto* m = mf.add_metric();
    for (size_t i = 0; i < f.label_names.size(); ++i) {
      auto* lp = m->add_label();
      lp->set_name(f.label_names[i]);
      lp->set_value(std::string(f.Label(s, i)));
    }
    if (f.type == MetricType::kCounter) {
      m->mutable_counter()->set_value(s.value);
    } else {
      m->mutable_gauge()->set_value(s.value);
    }
  }
  return mf;
}

}  // namespace

namespace {

// The longest value text: sign, 17 digits, point, "e", exponent sign and three digits.
constexpr size_t kMaxValueLen = 32;

inline char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The texts of a sample line: copies of fixed sizes compile to plain moves; a call to memcpy for
// each short text of a line costs more than the copy.
template <size_t N>
inline void CopyEnds(char* p, const char* s, size_t n) {
  char head[N], tail[N];
  std::memcpy(head, s, N);
  std::memcpy(tail, s + n - N, N);
  std::memcpy(p, head, N);
  std::memcpy(p + n - N, tail, N);
}

inline char* PutText(char* p, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
  if (n > 32) {
    std::memcpy(p, src, n);
  } else if (n >= 16) {
    CopyEnds<16>(p, src, n);
  } else if (n >= 8) {
    CopyEnds<8>(p, src, n);
  } else if (n >= 4) {
    CopyEnds<4>(p, src, n);
  } else if (n > 0) {
    p[0] = src[0];
    p[n / 2] = src[n / 2];
    p[n - 1] = src[n - 1];
  }
  return p + n;
}

// Writes the value form of AppendValue at `p`, which has room for kMaxValueLen bytes.
char* WriteValue(char* p, double v) {
  if (std::isnan(v)) return Put(p, "NaN");
  if (std::isinf(v)) return Put(p, v > 0 ? "+Inf" : "-Inf");
  // Whole numbers below the exponent threshold are the common case and print as integers.
  if (v > -1e6 && v < 1e6 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    return std::to_chars(p, p + kMaxValueLen, static_cast<int32_t>(v)).ptr;
  }
  char buf[kMaxValueLen];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', end - buf));
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
  if (exp < -4 || exp >= 6) return Put(p, std::string_view(buf, end - buf));
  const char* q = buf;
  if (*q == '-') *p++ = *q++;
  // Mantissa digits without the point.
  char digits[24];
  size_t nd = 0;
  for (; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  if (exp < 0) {
    p = Put(p, "0.");
    for (int i = -1; i > exp; --i) *p++ = '0';
    return Put(p, std::string_view(digits, nd));
  }
  const auto whole = static_cast<size_t>(exp) + 1;
  if (nd <= whole) {
    p = Put(p, std::string_view(digits, nd));
    for (size_t i = nd; i < whole; ++i) *p++ = '0';
    return p;
  }
  p = Put(p, std::string_view(digits, whole));
  *p++ = '.';
  return Put(p, std::string_view(digits + whole, nd - whole));
}

// Label values: backslash, double quote and line feed are escaped; `p` has room for twice the
// value's length.
inline char* WriteLabelValue(char* p, std::string_view v) {
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c != '\\' && c != '"' && c != '\n') [[likely]]
      continue;
    p = Put(p, v.substr(start, i - start));
    *p++ = '\\';
    *p++ = c == '\n' ? 'n' : c;
    start = i + 1;
  }
  return Put(p, v.substr(start));
}

}  // namespace

void AppendValue(std::string& out, double v) {
  char buf[kMaxValueLen];
  out.append(buf, WriteValue(buf, v));
}

std::string FormatValue(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

void EncodeText(std::span<const Family> families, std::string& out) {
  // One reservation for the whole body: growing a body of megabytes step by step copies it
  // over and over and touches fresh memory each time. Unescaped label values give a close
  // estimate; rarer escapes grow the buffer.
  size_t estimate = out.size();
  for (const auto& f : families) {
    estimate += 2 * f.name.size() + f.help.size() + 24;
    size_t labels = 0;
    for (const auto& n : f.label_names) labels += n.size() + 4;
    estimate += f.samples.size() * (f.name.size() + labels + 4 + kMaxValueLen);
    for (const auto& s : f.samples) {
      for (size_t i = 0; i < f.label_names.size(); ++i) estimate += f.Label(s, i).size();
    }
  }
  out.reserve(estimate);
  base::AdviseHugePages(out.data() + out.size(), out.capacity() - out.size());
  EncodeTextPieces(families, out, SIZE_MAX, nullptr);
}

bool EncodeTextPieces(std::span<const Family> families, std::string& out, size_t piece,
                      const PieceWriter& flush) {
  std::vector<std::string> prefixes;  // `{name="` or `,name="` per label
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';

    prefixes.resize(f.label_names.size());
    // Per sample: name, label prefixes, closing quotes, braces, blank, value, line feed.
    size_t fixed = f.name.size() + (f.label_names.empty() ? 0 : 2) + 2 + kMaxValueLen;
    for (size_t i = 0; i < f.label_names.size(); ++i) {
      prefixes[i].clear();
      prefixes[i] += i == 0 ? '{' : ',';
      prefixes[i] += f.label_names[i];
      prefixes[i] += "=\"";
      fixed += prefixes[i].size() + 1;
    }
    // Sample lines are written through a pointer into a stack buffer, each only where its worst
    // case (every label byte escaped) fits, and the buffer is appended when full: one copy per
    // buffer instead of one per line. Rare huge samples go straight into `out`, grown for them.
    char buf[16384];
    char* p = buf;
    // Held here: the writes through char pointers would make the compiler load them per use.
    const uint32_t* const ids = f.label_ids->data();
    const LabelPool& pool = *f.pool;
    auto spill = [&] {
      out.append(buf, p);
      p = buf;
    };
    for (const auto& s : f.samples) {
      if (out.size() + static_cast<size_t>(p - buf) >= piece) {
        spill();
        if (!flush(out)) return false;
      }
      size_t bound = fixed;
      for (size_t i = 0; i < prefixes.size(); ++i) bound += 2 * pool.Get(ids[s.labels + i]).size();
      const bool big = bound > sizeof buf;
      if (big || bound > static_cast<size_t>(buf + sizeof buf - p)) spill();
      const size_t at = out.size();
      if (big) out.resize(at + bound);
      char* const start = big ? out.data() + at : p;
      char* q = start;
      q = PutText(q, f.name);
      if (!prefixes.empty()) {
        for (size_t i = 0; i < prefixes.size(); ++i) {
          q = PutText(q, prefixes[i]);
          const uint32_t id = ids[s.labels + i];
          q = pool.Plain(id) ? PutText(q, pool.Get(id)) : WriteLabelValue(q, pool.Get(id));
          *q++ = '"';
        }
        *q++ = '}';
      }
      *q++ = ' ';
      q = WriteValue(q, s.value);
      *q++ = '\n';
      if (big) {
        out.resize(at + static_cast<size_t>(q - start));
      } else {
        p = q;
      }
    }
    spill();
  }
  return true;
}

void EncodeDelimited(std::span<const Family> families, std::string& out) {
  std::vector<size_t> metric_lens;
  std::vector<size_t> label_lens;
  for (const auto& f : families) {
    const size_t nl = f.label_names.size();
    metric_lens.resize(f.samples.size());
    label_lens.resize(nl);
    size_t family_len = BytesFieldLen(f.name.size()) + BytesFieldLen(f.help.size()) + 2;
    for (size_t k = 0; k < f.samples.size(); ++k) {
      const auto& s = f.samples[k];
      size_t m = kValueLen + 1 + VarintLen(kValueLen);
      for (size_t i = 0; i < nl; ++i) {
        const size_t lp =
            BytesFieldLen(f.label_names[i].size()) + BytesFieldLen(f.Label(s, i).size());
        m += BytesFieldLen(lp);
      }
      metric_lens[k] = m;
      family_len += BytesFieldLen(m);
    }
    for (size_t i = 0; i < nl; ++i) label_lens[i] = BytesFieldLen(f.label_names[i].size());

    const size_t at = out.size();
    if (out.capacity() - at < VarintLen(family_len) + family_len) {
      out.reserve(std::max(2 * out.capacity(), at + VarintLen(family_len) + family_len));
      base::AdviseHugePages(out.data() + at, out.capacity() - at);
    }
    out.resize(at + VarintLen(family_len) + family_len);
    char* p = out.data() + at;
    p = PutVarint(p, family_len);
    p = PutBytes(p, kFamilyName, f.name);
    p = PutBytes(p, kFamilyHelp, f.help);
    *p++ = static_cast<char>(kFamilyType);
    *p++ = static_cast<char>(ProtoType(f.type));
    const uint8_t value_tag = ValueMessageTag(f.type);
    for (size_t k = 0; k < f.samples.size(); ++k) {
      const auto& s = f.samples[k];
      *p++ = static_cast<char>(kFamilyMetric);
      p = PutVarint(p, metric_lens[k]);
      for (size_t i = 0; i < nl; ++i) {
        const std::string_view v = f.Label(s, i);
        *p++ = static_cast<char>(kMetricLabel);
        p = PutVarint(p, label_lens[i] + BytesFieldLen(v.size()));
        p = PutBytes(p, kLabelName, f.label_names[i]);
        p = PutBytes(p, kLabelValue, v);
      }
      *p++ = static_cast<char>(value_tag);
      p = PutVarint(p, kValueLen);
      *p++ = static_cast<char>(kValueField);
      uint64_t bits;
      std::memcpy(&bits, &s.value, 8);
      for (int b = 0; b < 8; ++b) *p++ = static_cast<char>(bits >> (8 * b));
    }
  }
}

void EncodeProtoText(std::span<const Family> families, std::string& out) {
  for (const auto& f : families) {
    std::string s;
    google::protobuf::TextFormat::PrintToString(ToProto(f), &s);
    out += s;
    out += '\n';
  }
}

void EncodeProtoCompact(std::span<const Family> families, std::string& out) {
  for (const auto& f : families) {
    out += ToProto(f).ShortDebugString();
    out += '\n';
  }
}

void EncodeAs(Format format, std::span<const Family> families, std::string& out) {
  switch (format) {
    case Format::kText:
      return EncodeText(families, out);
    case Format::kProtoDelimited:
      return EncodeDelimited(families, out);
    case Format::kProtoText:
      return EncodeProtoText(families, out);
    case Format::kProtoCompact:
      return EncodeProtoCompact(families, out);
  }
}

}  // namespace expo
