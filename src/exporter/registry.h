// The process-wide collector registry: the service's metrics registry sees it as one collector.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "expo/metric.h"
#include "expo/registry.h"

namespace exporter {

class Registry : public expo::Collector {
 public:
  void Register(std::shared_ptr<expo::Collector> metric);
  std::vector<std::shared_ptr<expo::Collector>> GetMetrics() const;
  // Sends nothing, whatever the registered collectors describe: the service's metrics registry
  // then takes the registry unchecked and checks each gathering's samples among themselves.
  void Describe(std::vector<expo::DescPtr>& out) const override;
  void Collect(expo::SampleSink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<expo::Collector>> metrics_;
};

// Registers `registry` in the service's metrics registry; cannot be refused.
void RegisterPrometheus(const std::shared_ptr<Registry>& registry, expo::Registry& target);

}  // namespace exporter
