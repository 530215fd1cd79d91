// One metric family of an area and the helper through which every area emits its samples.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expo/metric.h"

namespace areas {

struct baseMetrics {
  std::vector<std::string> labels;  // instance, uri, then the area's own
  expo::DescPtr desc;

  // Builds the family `name` with labels instance, uri and then `own_labels`.
  static baseMetrics New(std::string name, std::string help, std::vector<std::string> own_labels,
                         expo::MetricType type = expo::MetricType::kGauge);

  // Sends one gauge sample; a sample the library refuses is dropped (logged at debug).
  void collect(expo::SampleSink& sink, expo::LabelValues label_values, double value) const;
  void collect(expo::SampleSink& sink, std::initializer_list<std::string_view> label_values,
               double value) const {
    collect(sink, expo::LabelValues(label_values.begin(), label_values.size()), value);
  }
  // The same for label values the caller has found to be valid UTF-8 (a record's values, shared
  // by all of its families, are checked once): only their count is checked here.
  void collectValid(expo::SampleSink& sink, expo::LabelValues label_values, double value) const;
  // Whether `n` label values make a sample of this family (as collectValid checks).
  bool takes(size_t n) const { return desc && desc->label_names.size() == n; }
};

// A row of an area's table with the family built from it.
template <class Row>
struct RowFamily {
  const Row* row;
  baseMetrics metric;
};

// The families of the rows that have one (`family` set), in table order; `own(row)` gives the
// row's own labels.
template <class Row, class Own>
std::vector<RowFamily<Row>> NewRowFamilies(std::span<const Row> table, Own own) {
  std::vector<RowFamily<Row>> out;
  out.reserve(table.size());
  for (const Row& row : table) {
    if (!row.family) continue;
    out.push_back(RowFamily<Row>{&row, baseMetrics::New(row.family, row.help, own(row))});
  }
  return out;
}

}  // namespace areas
