// The per-instance exporter: one database handle, nine areas collected in a fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "exporter/config.h"
#include "exporter/registry.h"
#include "metrics/area_exporter.h"

namespace metrics {

class VelmoraInfoExporter;
class PgStatActivityExporter;
class PgStatBgwriterExporter;
class PgStatDatabaseExporter;
class PgStatUserTablesExporter;
class PgStatUserIndexesExporter;
class PgStatReplicationExporter;
class PgLocksExporter;
class PgSizeExporter;

// A scrape longer than this is reported with a warning; nothing is cancelled.
inline constexpr std::chrono::seconds kSlowCollection{30};
// Strictly longer: a scrape of exactly kSlowCollection does not warn.
inline bool collectionTooSlow(std::chrono::nanoseconds total) {
  return total > kSlowCollection;
}

class VelmoraExporter : public exporter::Metric {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Builds the nine areas over `ctx`. `clock` times the scrape (the steady clock when empty).
  explicit VelmoraExporter(const AreaContext& ctx, Clock clock = {});
  ~VelmoraExporter() override;
  VelmoraExporter(const VelmoraExporter&) = delete;
  VelmoraExporter& operator=(const VelmoraExporter&) = delete;

  // One scrape: every area runs, in order, whatever the earlier ones did.
  void Collect(expo::SampleSink& sink) override;

 private:
  std::shared_ptr<velmora::DB> db;
  std::unique_ptr<VelmoraInfoExporter> infoExporter;
  std::unique_ptr<PgStatActivityExporter> pgStatActivityExporter;
  std::unique_ptr<PgStatBgwriterExporter> pgStatBgwriterExporter;
  std::unique_ptr<PgStatDatabaseExporter> pgStatDatabaseExporter;
  std::unique_ptr<PgStatUserTablesExporter> pgStatUserTablesExporter;
  std::unique_ptr<PgStatUserIndexesExporter> pgStatUserIndexesExporter;
  std::unique_ptr<PgStatReplicationExporter> pgStatReplicationExporter;
  std::unique_ptr<PgLocksExporter> pgLocksExporter;
  std::unique_ptr<PgSizeExporter> pgSizeExporter;
  Clock clock_;
};

// Builds the exporter for the first configured instance. Parses the command line (first parse)
// through LoadConfig. Returns null when the configuration cannot be loaded or the driver refuses
// the connection string; an unreachable instance still yields an exporter.
std::shared_ptr<exporter::Metric> NewVelmoraExporter(const exporter::CommandLine& cl);

// The steps of NewVelmoraExporter after the configuration is loaded.
std::shared_ptr<exporter::Metric> NewVelmoraExporterFromConfig(const exporter::Config& cfg);

}  // namespace metrics
