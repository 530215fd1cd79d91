// The WAL and archiving area: the WAL position as a byte count (its rate is the WAL rate) and
// the archiver's counters and last success and failure times.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/wal_functions.h"
#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "metrics/base_metrics.h"
#include "metrics/probed_once.h"
#include "velmora/db.h"

namespace metrics {

struct pgWalMetrics {
  baseMetrics positionBytesMetric;
  baseMetrics archivedCountMetric;
  baseMetrics failedCountMetric;
  baseMetrics lastArchivedTimeMetric;
  baseMetrics lastFailedTimeMetric;
};

pgWalMetrics newPgWalMetrics();

class PgWalExporter {
 public:
  explicit PgWalExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape; all five families are sent on every scrape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgWalMetrics metrics;
  ProbedOnce<collector::WalFunctions> functions;
};

std::unique_ptr<PgWalExporter> NewPgWalExporter(const AreaContext& ctx);

}  // namespace metrics
