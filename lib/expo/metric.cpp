/*
 * Builds descriptors and constant samples, refusing label values that do not fit their descriptor.
 * NewConstGauge lends views of its strings to CheckConstGauge and moves them into the sample only
 * once the check has passed. A mismatch in number is worded by InconsistentCardinality, which
 * lists both the names and the values.
 */
#include "expo/metric.h"

#include "expo/names.h"
#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace expo {

DescPtr NewDesc(std::string name, std::string help, std::vector<std::string> label_names,
                MetricType type) {
  return std::make_shared<const Desc>(
      Desc{std::move(name), std::move(help), std::move(label_names), type});
}

base::Status CheckConstGauge(const DescPtr& desc, LabelValues label_values) {
  // This comes first because the count check below reads through the pointer.
  if (!desc) return base::Error("cannot make a sample without a descriptor");
  if (label_values.size() != desc->label_names.size()) {
    return base::Error(InconsistentCardinality(*desc, label_values));
  }
  for (const auto& v : label_values) {
    if (!gotext::ValidUtf8(v))
      return base::Error("label value " + gotext::Quote(v) + " is not valid UTF-8");
  }
  return {};
}

base::Result<Sample> NewConstGauge(DescPtr desc, double value,
                                   std::vector<std::string> label_values) {
  // The views borrow from label_values, so they may be used only until the strings are moved into
  // the sample.
  const std::vector<std::string_view> views(label_values.begin(), label_values.end());
  if (auto st = CheckConstGauge(desc, views); !st.ok()) return st.error();
  return Sample{std::move(desc), std::move(label_values), value};
}

std::string InconsistentCardinality(const Desc& desc, LabelValues values) {
  return "inconsistent label cardinality: " + gotext::Quote(desc.name) + " has " +
         std::to_string(desc.label_names.size()) + " variable labels named " +
         QuoteList(desc.label_names) + " but " + std::to_string(values.size()) + " values " +
         QuoteList(values) + " were provided";
}

}  // namespace expo
