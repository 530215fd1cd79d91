// The activity area: connections by state, database, user and wait event, long-running queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "metrics/base_metrics.h"
#include "velmora/db.h"

namespace metrics {

struct pgStatActivityMetrics {
  baseMetrics activeConnectionsMetric;
  baseMetrics idleConnectionsMetric;
  baseMetrics idleInTransactionConnectionsMetric;
  baseMetrics waitingConnectionsMetric;
  baseMetrics otherConnectionsMetric;
  baseMetrics totalConnectionsMetric;
  baseMetrics connectionsByDatabaseMetric;
  baseMetrics connectionsByUserMetric;
  baseMetrics waitEventStatsMetric;
  baseMetrics longRunningQueriesMetric;
  baseMetrics oldestQueryDurationMetric;
};

pgStatActivityMetrics newPgStatActivityMetrics();

class PgStatActivityExporter {
 public:
  explicit PgStatActivityExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape. A failed state, database or user query sends nothing of this area.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgStatActivityMetrics metrics;
};

std::unique_ptr<PgStatActivityExporter> NewPgStatActivityExporter(const AreaContext& ctx);

}  // namespace metrics
