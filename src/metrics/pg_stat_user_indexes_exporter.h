// The per-index statistics of user indexes area: scrapes pg_stat_user_indexes and emits its gauge
// families.
#pragma once

#include <memory>
#include <string>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "velmora/db.h"

namespace metrics {

struct pgStatUserIndexesMetrics;  // one baseMetrics per family

class PgStatUserIndexesExporter {
 public:
  explicit PgStatUserIndexesExporter(const AreaContext& ctx);
  ~PgStatUserIndexesExporter();
  PgStatUserIndexesExporter(const PgStatUserIndexesExporter&) = delete;
  PgStatUserIndexesExporter& operator=(const PgStatUserIndexesExporter&) = delete;

  // One scrape: runs the area's SQL and sends its samples. Failures are logged at debug and
  // never escape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  std::unique_ptr<const pgStatUserIndexesMetrics> metrics;
};

std::unique_ptr<PgStatUserIndexesExporter> NewPgStatUserIndexesExporter(const AreaContext& ctx);

}  // namespace metrics
