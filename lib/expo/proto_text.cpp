#include "expo/proto_text.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "expo/encode.h"
#include "expo/names.h"

namespace expo {

// A string in protocol-buffer text notation, as the sample renderings in error texts use it.
void AppendProtoString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool plain = c >= 0x20 && c != 0x7F;
    if (c >= 0x80) {
      // Keep well-formed UTF-8 readable; escape the stray bytes only.
      size_t len = 1;
      while (i + len < s.size() && len < 4 &&
             (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      if (len > 1 && ValidUtf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len - 1;
        continue;
      }
      plain = false;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

// `collected metric "name" { label:<name:"a" value:"b" > gauge:<value:1 > }`
std::string DescribeSample(const std::string& name, const std::vector<std::string>& label_names,
                           LabelValues label_values, double value) {
  std::vector<size_t> order(std::min(label_names.size(), label_values.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return label_names[a] < label_names[b]; });
  std::string out = "collected metric " + Quote(name) + " { ";
  for (size_t i : order) {
    out += "label:<name:";
    AppendProtoString(out, label_names[i]);
    out += " value:";
    AppendProtoString(out, label_values[i]);
    out += " > ";
  }
  out += "gauge:<value:";
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    AppendValue(out, value);
  }
  out += " > }";
  return out;
}

}  // namespace expo
