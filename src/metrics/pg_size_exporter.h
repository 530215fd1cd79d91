// The sizes area: database, table and tablespace sizes in bytes, and two sums.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "metrics/base_metrics.h"
#include "velmora/db.h"

namespace metrics {

struct pgSizeMetrics {
  baseMetrics databaseSizeMetric;
  baseMetrics totalDatabaseSizeMetric;
  baseMetrics tableSizeMetric;
  baseMetrics tableTotalSizeMetric;
  baseMetrics totalTableSizeMetric;
  baseMetrics tablespaceSizeMetric;
};

pgSizeMetrics newPgSizeMetrics();

class PgSizeExporter {
 public:
  explicit PgSizeExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape; the two sums are sent on every scrape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgSizeMetrics metrics;
};

std::unique_ptr<PgSizeExporter> NewPgSizeExporter(const AreaContext& ctx);

}  // namespace metrics
