// The metrics registry: collectors registered once, gathered per scrape into checked, sorted
// families.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "expo/metric.h"

namespace expo {

struct GatheredSample {
  std::vector<std::string> label_values;  // in the order of Family::label_names
  double value = 0;
};

// One metric family, always of type gauge.
struct Family {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;  // sorted by name
  std::vector<GatheredSample> samples;   // sorted by label values
};

// Every problem found while gathering: first those met while collecting, in arrival order, then
// duplicates, in output order.
struct GatherErrors {
  std::vector<std::string> errors;
};

// The text of a gathering failure: the one error as it is, or "N error(s) occurred:" and a
// "\n* " line per error.
std::string JoinErrors(const std::vector<std::string>& errors);

class Registry {
 public:
  // Collectors that describe nothing are accepted without any descriptor check; those that
  // describe must do so consistently with the descriptors registered before.
  base::Status Register(std::shared_ptr<Collector> collector);
  // Collects every registered collector and checks the samples among themselves; on any error the
  // result is the joined error text and no families.
  base::Result<std::vector<Family>> Gather(GatherErrors* errors_out = nullptr) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<DescPtr> descs_;  // of the collectors that describe themselves
};

// Checks and orders collected samples into families, appending problems to `errors`.
std::vector<Family> BuildFamilies(std::vector<Sample> samples, std::vector<std::string>& errors);

}  // namespace expo
