// The replication slots area: per slot, whether it is active, the WAL it retains and how much
// more may be written before it is lost.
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

struct pgReplicationSlotsMetrics {
  baseMetrics activeMetric;
  baseMetrics retainedWalBytesMetric;
  baseMetrics safeWalSizeBytesMetric;
};

pgReplicationSlotsMetrics newPgReplicationSlotsMetrics();

class PgReplicationSlotsExporter {
 public:
  explicit PgReplicationSlotsExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape; a slot whose safe WAL size is not reported has no sample of that family.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgReplicationSlotsMetrics metrics;
  // Whether the server has safe_wal_size, and its WAL function names.
  ProbedOnce<bool> safeWalSize;
  ProbedOnce<collector::WalFunctions> functions;
};

std::unique_ptr<PgReplicationSlotsExporter> NewPgReplicationSlotsExporter(const AreaContext& ctx);

}  // namespace metrics
