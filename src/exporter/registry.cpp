#include "exporter/registry.h"

#include <mutex>

namespace exporter {

void Registry::Register(std::shared_ptr<expo::Collector> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<expo::Collector>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<expo::DescPtr>& /*out*/) const {}

void Registry::Collect(expo::SampleSink& sink) {
  // The copy lets a Register run while a long scrape is still collecting.
  for (const auto& m : GetMetrics()) {
    if (m) m->Collect(sink);
  }
}

void RegisterPrometheus(const std::shared_ptr<Registry>& registry, expo::Registry& target) {
  // A collector without descriptors is never refused, so the status carries nothing to act on.
  (void)target.Register(registry);
}

}  // namespace exporter
