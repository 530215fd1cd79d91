/*
 * Builds a metric family whose first two labels are instance and uri, and sends its samples to a
 * sink. collect checks each sample in full, while collectValid checks only the label count and
 * falls back to collect on a mismatch.
 */
#include "areas/base_metrics.h"

#include "logger/logger.h"

namespace areas {

baseMetrics baseMetrics::New(std::string name, std::string help,
                             std::vector<std::string> own_labels, expo::MetricType type) {
  baseMetrics m;
  m.labels.reserve(2 + own_labels.size());
  // Callers pass label values by position, so this order must match theirs.
  m.labels.push_back("instance");
  m.labels.push_back("uri");
  for (auto& l : own_labels) m.labels.push_back(std::move(l));
  // The labels are passed without a move because the struct keeps its own list.
  m.desc = expo::NewDesc(std::move(name), std::move(help), m.labels, type);
  return m;
}

void baseMetrics::collect(expo::SampleSink& sink, expo::LabelValues label_values,
                          double value) const {
  if (auto st = expo::CheckConstGauge(desc, label_values); !st.ok()) {
    // No caller can act on it; the scrape goes on without this sample.
    LOG_DEBUG("Failed to create metric {}: {}", desc->name, st.error().message);
    return;
  }
  sink.SendValues(desc, label_values, value);
}

void baseMetrics::collectValid(expo::SampleSink& sink, expo::LabelValues label_values,
                               double value) const {
  if (!takes(label_values.size())) {
    return collect(sink, label_values, value);  // refused there, with its log line
  }
  sink.SendValues(desc, label_values, value);
}

}  // namespace areas
