// The recovery area: whether the server is a standby and, on a standby, its replay lag.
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

struct pgRecoveryMetrics {
  baseMetrics isStandbyMetric;
  baseMetrics replayDelaySecondsMetric;
  baseMetrics receiveReplayGapBytesMetric;
};

pgRecoveryMetrics newPgRecoveryMetrics();

class PgRecoveryExporter {
 public:
  explicit PgRecoveryExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape; the lag families are sent by a standby only.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgRecoveryMetrics metrics;
  ProbedOnce<collector::WalFunctions> functions;
};

std::unique_ptr<PgRecoveryExporter> NewPgRecoveryExporter(const AreaContext& ctx);

}  // namespace metrics
