// The family builder: the sink a gathering hands its collectors. It checks samples as they
// arrive and files them into families, keeping only the value and the label ids of each (a
// scrape of many tables sends hundreds of thousands of samples); at the end it sorts families
// and samples and reports duplicates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "expo/family.h"
#include "expo/gather_hints.h"
#include "expo/metric.h"

namespace expo {

class FamilyBuilder : public SampleSink {
 public:
  // A builder whose collectors end their waits by `deadline`.
  // `sizes`: how many samples and label ids to expect per family, when known.
  // `spare`: storage to fill before allocating any.
  // `ahead`: families the last gathering had finished when others began are compressed as text
  // on a helper from the point those begin now.
  static std::unique_ptr<FamilyBuilder> Make(base::Deadline deadline,
                                             std::shared_ptr<const GatherSizes> sizes = {},
                                             SpareStorage spare = {},
                                             Ahead ahead = Ahead::kNothing);

  // Sorts families and samples and reports duplicates; the problems found go to `errors`.
  virtual std::vector<Family> Finish(std::vector<std::string>& errors) = 0;
  // For each family, those whose last sample came before its first, learnt from this gathering.
  virtual FinishedBy& finished_by() = 0;
  // The orders this gathering found, for the next one.
  virtual SampleOrders& orders() = 0;
};

// Checks and orders collected samples into families, appending problems to `errors`.
std::vector<Family> BuildFamilies(std::vector<Sample> samples, std::vector<std::string>& errors);

}  // namespace expo
