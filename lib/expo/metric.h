// The data model of the exposition: descriptors, constant samples and the collector interface.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "expo/metric_type.h"

namespace expo {

// A metric family's identity: fully qualified name, help text, label names and type. No constant
// labels.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  MetricType type = MetricType::kGauge;
};
using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string name, std::string help, std::vector<std::string> label_names,
                MetricType type = MetricType::kGauge);

// Label values as a collector hands them over, matching the descriptor's label names by position.
using LabelValues = std::span<const std::string_view>;

// One sample without timestamp, of its descriptor's type; label values match desc->label_names by
// position.
struct Sample {
  DescPtr desc;
  std::vector<std::string> label_values;
  double value = 0;
};

// Refuses a wrong number of label values or a label value that is not valid UTF-8. The sample is
// of the descriptor's type, a counter's as well.
base::Result<Sample> NewConstGauge(DescPtr desc, double value,
                                   std::vector<std::string> label_values);

// The checks of NewConstGauge without building the sample.
base::Status CheckConstGauge(const DescPtr& desc, LabelValues label_values);

// The error text for label values that do not match the descriptor's label names in number.
std::string InconsistentCardinality(const Desc& desc, LabelValues values);

// Where a collection sends its samples; owned by one gathering.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Send(Sample sample) = 0;
  // The same as sending a copy; a sink that keeps only part of each sample skips the copy, which
  // matters when an area sends the same label values for many families.
  virtual void SendValues(const DescPtr& desc, LabelValues label_values, double value) {
    Send(Sample{desc, {label_values.begin(), label_values.end()}, value});
  }
  // One value for each of several families with the same label values (a row sent family by
  // family): the same as sending them one by one, in order; a sink that interns label values
  // does so once for all of them.
  struct SharedValue {
    const DescPtr* desc;
    double value;
  };
  virtual void SendShared(LabelValues label_values, std::span<const SharedValue> values) {
    for (const SharedValue& v : values) SendValues(*v.desc, label_values, v.value);
  }
  // When the collection must be over: collectors end their waits by then. Unset unless the
  // gathering that owns the sink gives one.
  const base::Deadline& deadline() const { return deadline_; }

 protected:
  void set_deadline(base::Deadline d) { deadline_ = std::move(d); }

 private:
  base::Deadline deadline_;
};

// A collectable. Describe may send nothing: such a collector is accepted unchecked and its
// samples are only checked among themselves at gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<DescPtr>& /*out*/) const {}
  virtual void Collect(SampleSink& sink) = 0;
};

}  // namespace expo
