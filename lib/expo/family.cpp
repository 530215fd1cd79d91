/*
 * Copies a sample's label values out of the shared pool, in label name order.
 */
#include "expo/family.h"

namespace expo {

std::vector<std::string> Family::LabelValues(const GatheredSample& s) const {
  std::vector<std::string> out;
  out.reserve(label_names.size());
  for (size_t i = 0; i < label_names.size(); ++i) out.emplace_back(Label(s, i));
  return out;
}

}  // namespace expo
