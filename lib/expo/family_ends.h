// Where in a gathering each family was finished. Areas run one after another, each sending its
// own families, in the same order at every scrape: a family that one gathering had finished when
// another began can be taken as finished when that one begins in the next.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "expo/family.h"

namespace expo {

class FamilyEnds {
 public:
  // The last of `families`, in the order they began, begins now.
  void Began(std::span<const Family> families);
  // For each family, those whose last sample came before its first.
  FinishedBy Learn(std::span<const Family> families) const;

 private:
  // Enough families for a scrape's areas, and a bound on what is kept whatever a collector sends.
  static constexpr size_t kLearnt = 256;
  // The sample counts of the families before each family as it began.
  std::vector<std::vector<uint32_t>> counts_at_begin_;
};

}  // namespace expo
