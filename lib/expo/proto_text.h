// The protocol-buffer text notation in which error texts render a collected sample:
// `collected metric "name" { label:<name:"a" value:"b" > gauge:<value:1 > }`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expo/metric.h"

namespace expo {

// Appends `s` as a protocol-buffer text string: quotes, backslashes, newlines, carriage returns
// and tabs escaped; well-formed UTF-8 kept; other control and stray bytes as octal escapes.
void AppendProtoString(std::string& out, std::string_view s);

// The rendering of one sample, its labels in the order of their names.
std::string DescribeSample(const std::string& name, const std::vector<std::string>& label_names,
                           LabelValues label_values, double value);

}  // namespace expo
