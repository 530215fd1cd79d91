// The gathered data model: a family and its samples as a gathering leaves them for the encoders,
// their label values held as ids into the gathering's label pool; and what one gathering learns
// of its families' order for the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "expo/deflate_run.h"
#include "expo/label_pool.h"
#include "expo/metric_type.h"

namespace expo {

struct GatheredSample {
  uint32_t labels = 0;   // where its label value ids start in Family::label_ids
  uint32_t arrival = 0;  // its place among its family's samples as they were collected
  double value = 0;
};

// One metric family: all its samples are of its type.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;  // sorted by name
  std::vector<GatheredSample> samples;   // sorted by label values
  // The label value ids of a sample, one per label name in that order, start at its `labels`.
  // Shared by all the families of a gathering: the samples of a row's families share theirs.
  std::shared_ptr<const std::vector<uint32_t>> label_ids;
  std::shared_ptr<const LabelPool> pool;
  // The family's text exposition compressed while the gathering went on, when asked for.
  std::shared_ptr<const DeflatedRun> gzip_text;

  std::string_view Label(const GatheredSample& s, size_t i) const {
    return pool->Get(LabelId(s, i));
  }
  uint32_t LabelId(const GatheredSample& s, size_t i) const { return (*label_ids)[s.labels + i]; }
  std::vector<std::string> LabelValues(const GatheredSample& s) const;
};

// For each family, the families whose last sample came before its first.
using FinishedBy = std::unordered_map<std::string, std::vector<std::string>>;

// The order of each family's samples as a gathering sorted them, by their places as collected
// (for the families that found an order of their own, not those that took another's).
using SampleOrders = std::unordered_map<std::string, std::vector<uint32_t>>;

}  // namespace expo
