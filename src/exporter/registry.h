// The process-wide collector registry: the service's metrics registry sees it as one collector.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "expo/metric.h"
#include "expo/registry.h"

namespace exporter {

// Anything collected on every scrape.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(expo::SampleSink& sink) = 0;
};

class Registry : public expo::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  void Describe(std::vector<expo::DescPtr>& out) const override;  // sends nothing
  void Collect(expo::SampleSink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// Registers `registry` in the service's metrics registry; cannot be refused.
void RegisterPrometheus(const std::shared_ptr<Registry>& registry, expo::Registry& target);

}  // namespace exporter
