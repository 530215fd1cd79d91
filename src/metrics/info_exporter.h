// The instance-info area: pg_up, version, uptime, counts and backend states.
#pragma once

#include <memory>
#include <string>

#include "expo/metric.h"
#include "metrics/area_exporter.h"
#include "metrics/base_metrics.h"
#include "velmora/db.h"

namespace metrics {

struct infoMetrics {
  baseMetrics upMetric;
  baseMetrics versionMetric;
  baseMetrics uptimeSecondsMetric;
  baseMetrics databaseCountMetric;
  baseMetrics connectionCurrentMetric;
  baseMetrics connectionMaxMetric;
  baseMetrics activeBackendsMetric;
  baseMetrics idleBackendsMetric;
  baseMetrics waitingBackendsMetric;
};

infoMetrics newInfoMetrics();

class VelmoraInfoExporter {
 public:
  explicit VelmoraInfoExporter(const AreaContext& ctx);

  // One scrape. When the instance does not answer only pg_up 0 is sent.
  void collect(expo::SampleSink& sink) const { (void)collect(sink, *db); }
  // The same over `run`, the scrape's own handle; false when the area could not deliver.
  bool collect(expo::SampleSink& sink, velmora::DB& run) const;

 private:
  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  infoMetrics metrics;
};

std::unique_ptr<VelmoraInfoExporter> NewVelmoraInfoExporter(const AreaContext& ctx);

}  // namespace metrics
