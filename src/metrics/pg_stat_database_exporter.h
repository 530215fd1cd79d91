// The per-database statistics area: scrapes pg_stat_database and emits its gauge families.
#pragma once

#include <memory>
#include <string>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "velmora/db.h"

namespace metrics {

struct pgStatDatabaseMetrics;  // one baseMetrics per family

class PgStatDatabaseExporter {
 public:
  explicit PgStatDatabaseExporter(const AreaContext& ctx);
  ~PgStatDatabaseExporter();
  PgStatDatabaseExporter(const PgStatDatabaseExporter&) = delete;
  PgStatDatabaseExporter& operator=(const PgStatDatabaseExporter&) = delete;

  // One scrape: runs the area's SQL and sends its samples. Failures are logged at debug and
  // never escape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  std::unique_ptr<const pgStatDatabaseMetrics> metrics;
};

std::unique_ptr<PgStatDatabaseExporter> NewPgStatDatabaseExporter(const AreaContext& ctx);

}  // namespace metrics
