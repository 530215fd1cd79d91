// The metrics registry: collectors registered once (registry.cpp), gathered per scrape into
// checked, sorted families (gather.cpp, through the family builder).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "expo/family.h"
#include "expo/gather_hints.h"
#include "expo/metric.h"

namespace expo {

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
  // The same, with the collectors' waits ending by `deadline` (SampleSink::deadline).
  // `ahead`: what to prepare while the collectors still run.
  base::Result<std::vector<Family>> Gather(const base::Deadline& deadline,
                                           GatherErrors* errors_out = nullptr,
                                           Ahead ahead = Ahead::kNothing) const;
  // Takes back the storage of a gathering's families once nothing reads them: the next gathering
  // fills it again instead of touching fresh memory (whose page faults would cost more than the
  // filling). Only the last gathering's storage is kept, and only where it is not far larger than
  // that gathering used.
  void Recycle(std::vector<Family>&& families) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<DescPtr> descs_;  // of the collectors that describe themselves
  // Each family's samples and label ids at the last gathering: the next one reserves as much
  // at once instead of growing step by step, copying and touching twice the memory.
  mutable std::shared_ptr<const GatherSizes> last_sizes_;
  mutable SpareStorage spare_;
};

}  // namespace expo
