// One metric family of an area and the helper through which every area emits its samples.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expo/metric.h"

namespace metrics {

struct baseMetrics {
  std::vector<std::string> labels;  // instance, uri, then the area's own
  expo::DescPtr desc;

  // Builds the family `name` with labels instance, uri and then `own_labels`.
  static baseMetrics New(std::string name, std::string help, std::vector<std::string> own_labels);

  // Sends one gauge sample; a sample the library refuses is dropped (logged at debug).
  void collect(expo::SampleSink& sink, const std::vector<std::string>& label_values,
               double value) const;
};

}  // namespace metrics
