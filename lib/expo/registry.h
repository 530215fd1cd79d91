// The metrics registry: collectors registered once, gathered per scrape into checked, sorted families.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "expo/metric.h"

namespace expo {

struct GatheredSample {
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  std::vector<GatheredSample> samples;  // sorted by label values
};

// Every problem found while gathering, in the order met.
struct GatherErrors {
  std::vector<std::string> errors;
};

class Registry {
 public:
  // Collectors that describe nothing are accepted without any descriptor check.
  base::Status Register(std::shared_ptr<Collector> collector);
  // Collects every registered collector; on any error the families are not usable.
  base::Result<std::vector<Family>> Gather(GatherErrors* errors_out = nullptr) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace expo
