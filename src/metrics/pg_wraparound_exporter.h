// The wraparound area: transaction ID and multixact ID age of every database and the autovacuum
// freeze limits, so that an alert can compare the two.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "metrics/base_metrics.h"
#include "velmora/db.h"

namespace metrics {

struct pgWraparoundMetrics {
  baseMetrics xidAgeMetric;
  baseMetrics mxidAgeMetric;
  baseMetrics freezeMaxAgeMetric;
  baseMetrics multixactFreezeMaxAgeMetric;
};

pgWraparoundMetrics newPgWraparoundMetrics();

class PgWraparoundExporter {
 public:
  explicit PgWraparoundExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  // One scrape; the two settings are sent on every scrape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  pgWraparoundMetrics metrics;
};

std::unique_ptr<PgWraparoundExporter> NewPgWraparoundExporter(const AreaContext& ctx);

}  // namespace metrics
