/*
 * Records how many samples the earlier families held as each one begins, then uses those counts to
 * find the first family that began after each was complete.
 */
#include "expo/family_ends.h"

namespace expo {

void FamilyEnds::Began(std::span<const Family> families) {
  const size_t begun = families.size() - 1;
  if (begun >= kLearnt) return;
  auto& counts = counts_at_begin_.emplace_back(begun);
  for (size_t k = 0; k < begun; ++k) counts[k] = static_cast<uint32_t>(families[k].samples.size());
}

FinishedBy FamilyEnds::Learn(std::span<const Family> families) const {
  FinishedBy out;
  for (size_t k = 0; k < families.size() && k < counts_at_begin_.size(); ++k) {
    const size_t n = families[k].samples.size();
    if (n == 0) continue;
    // The first family to begin once this one had all its samples.
    for (size_t e = k + 1; e < counts_at_begin_.size(); ++e) {
      // Row e has e counts when Began ran once per family, so k < e stays in range.
      if (counts_at_begin_[e][k] == n) {
        out[families[e].name].push_back(families[k].name);
        break;
      }
    }
  }
  return out;
}

}  // namespace expo
