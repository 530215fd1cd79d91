#include "expo/desc_check.h"

#include <algorithm>

#include "expo/names.h"

namespace expo {

std::string CheckDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) return Quote(d.name) + " is not a valid metric name";
  for (size_t i = 0; i < d.label_names.size(); ++i) {
    const auto& l = d.label_names[i];
    if (!IsValidLabelName(l)) {
      return Quote(l) + " is not a valid label name for metric " + Quote(d.name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (d.label_names[j] == l) {
        return "duplicate label name " + Quote(l) + " for metric " + Quote(d.name);
      }
    }
  }
  if (!ValidUtf8(d.help)) return "help text of metric " + Quote(d.name) + " is not valid UTF-8";
  return {};
}

std::vector<std::string> SortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace expo
