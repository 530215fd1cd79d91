/*
 * Renders one sample as a line of protocol-buffer text for error messages, sorting label indices
 * rather than the labels so that each name stays paired with its value.
 */
#include "expo/proto_text.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "expo/encode.h"
#include "expo/names.h"
#include "gotext/quote.h"

namespace expo {

// `collected metric "name" { label:<name:"a" value:"b" > gauge:<value:1 > }`
std::string DescribeSample(const std::string& name, MetricType type,
                           const std::vector<std::string>& label_names, LabelValues label_values,
                           double value) {
  // The shorter list sets the count: with three names and two values the third name is left out,
  // and no index runs past either list.
  std::vector<size_t> order(std::min(label_names.size(), label_values.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return label_names[a] < label_names[b]; });
  std::string out = "collected metric " + gotext::Quote(name) + " { ";
  for (size_t i : order) {
    out += "label:<name:";
    gotext::AppendProtoTextQuoted(out, label_names[i]);
    out += " value:";
    gotext::AppendProtoTextQuoted(out, label_values[i]);
    out += " > ";
  }
  out += TypeName(type);
  out += ":<value:";
  // NaN and the infinities are spelled here, so AppendValue gets finite values only.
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
