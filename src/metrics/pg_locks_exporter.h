// The locks area: locks by type, mode, state and database, and the three totals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "metrics/base_metrics.h"
#include "velmora/db.h"

namespace metrics {

struct pgLocksMetrics {
  baseMetrics locksByTypeMetric;
  baseMetrics locksByModeMetric;
  baseMetrics locksByStateMetric;
  baseMetrics locksByDatabaseMetric;
  baseMetrics waitingLocksMetric;
  baseMetrics grantedLocksMetric;
  baseMetrics totalLocksMetric;
};

pgLocksMetrics newPgLocksMetrics();

class PgLocksExporter {
 public:
  explicit PgLocksExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape; the three totals are sent on every scrape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgLocksMetrics metrics;
};

std::unique_ptr<PgLocksExporter> NewPgLocksExporter(const AreaContext& ctx);

}  // namespace metrics
