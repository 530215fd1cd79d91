// The protocol-buffer text notation in which error texts render a collected sample:
// `collected metric "name" { label:<name:"a" value:"b" > gauge:<value:1 > }`, "counter:" in place
// of "gauge:" for a counter; the strings are quoted with gotext::AppendProtoTextQuoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expo/metric.h"
#include "expo/metric_type.h"

namespace expo {

// The rendering of one sample of a family of type `type`, its labels in the order of their names.
std::string DescribeSample(const std::string& name, MetricType type,
                           const std::vector<std::string>& label_names, LabelValues label_values,
                           double value);

}  // namespace expo
