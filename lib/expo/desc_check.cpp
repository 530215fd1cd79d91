/*
 * Checks a descriptor's name, then each label in turn, then the help text, and reports only the
 * first problem found.
 */
#include "expo/desc_check.h"

#include <algorithm>

#include "expo/names.h"
#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace expo {

std::string CheckDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) return gotext::Quote(d.name) + " is not a valid metric name";
  for (size_t i = 0; i < d.label_names.size(); ++i) {
    const auto& l = d.label_names[i];
    if (!IsValidLabelName(l)) {
      return gotext::Quote(l) + " is not a valid label name for metric " + gotext::Quote(d.name);
    }
    // Only earlier labels are compared, so for a, b, a the match comes at i = 2, j = 0.
    for (size_t j = 0; j < i; ++j) {
      if (d.label_names[j] == l) {
        return "duplicate label name " + gotext::Quote(l) + " for metric " + gotext::Quote(d.name);
      }
    }
  }
  if (!gotext::ValidUtf8(d.help))
    return "help text of metric " + gotext::Quote(d.name) + " is not valid UTF-8";
  return {};
}

// Sorts its own by-value parameter, so a list passed as an lvalue keeps its order.
std::vector<std::string> SortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace expo
