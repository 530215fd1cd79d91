// The background writer area: scrapes pg_stat_bgwriter and emits its gauge families.
#pragma once

#include <memory>
#include <string>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "velmora/db.h"

namespace metrics {

struct pgStatBgwriterMetrics;  // one baseMetrics per family

class PgStatBgwriterExporter {
 public:
  explicit PgStatBgwriterExporter(const AreaContext& ctx);
  ~PgStatBgwriterExporter();
  PgStatBgwriterExporter(const PgStatBgwriterExporter&) = delete;
  PgStatBgwriterExporter& operator=(const PgStatBgwriterExporter&) = delete;

  // One scrape: runs the area's SQL and sends its samples. Failures are logged at debug and
  // never escape.
  void Collect(expo::SampleSink& sink) const { (void)Collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  std::unique_ptr<const pgStatBgwriterMetrics> metrics;
};

std::unique_ptr<PgStatBgwriterExporter> NewPgStatBgwriterExporter(const AreaContext& ctx);

}  // namespace metrics
