#include "metrics/velmora_exporter.h"

#include "logger/logger.h"
#include "metrics/info_exporter.h"
#include "metrics/pg_locks_exporter.h"
#include "metrics/pg_size_exporter.h"
#include "metrics/pg_stat_activity_exporter.h"
#include "metrics/pg_stat_bgwriter_exporter.h"
#include "metrics/pg_stat_database_exporter.h"
#include "metrics/pg_stat_replication_exporter.h"
#include "metrics/pg_stat_user_indexes_exporter.h"
#include "metrics/pg_stat_user_tables_exporter.h"
#include "utils/duration.h"

namespace metrics {

VelmoraExporter::VelmoraExporter(const AreaContext& ctx, Clock clock)
    : db(ctx.db),
      infoExporter(NewVelmoraInfoExporter(ctx)),
      pgStatActivityExporter(NewPgStatActivityExporter(ctx)),
      pgStatBgwriterExporter(NewPgStatBgwriterExporter(ctx)),
      pgStatDatabaseExporter(NewPgStatDatabaseExporter(ctx)),
      pgStatUserTablesExporter(NewPgStatUserTablesExporter(ctx)),
      pgStatUserIndexesExporter(NewPgStatUserIndexesExporter(ctx)),
      pgStatReplicationExporter(NewPgStatReplicationExporter(ctx)),
      pgLocksExporter(NewPgLocksExporter(ctx)),
      pgSizeExporter(NewPgSizeExporter(ctx)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

VelmoraExporter::~VelmoraExporter() = default;

void VelmoraExporter::Collect(expo::SampleSink& sink) {
  const auto start = clock_();
  LOG_DEBUG("Starting Velmora metrics collection");

  // Each area: start line, run, end line with its own time.
  auto area = [&](fmt::format_string<> start_line, fmt::format_string<std::string> end_line,
                  auto&& run) {
    LOG_DEBUG(start_line);
    const auto t0 = clock_();
    run();
    LOG_DEBUG(end_line, utils::FormatDuration(clock_() - t0));
  };
  area("Collecting Velmora info metrics", "Info metrics collection completed in {}",
       [&] { infoExporter->collect(sink); });
  area("Collecting pg_stat_activity metrics", "Activity metrics collection completed in {}",
       [&] { pgStatActivityExporter->Collect(sink); });
  area("Collecting pg_stat_bgwriter metrics", "Bgwriter metrics collection completed in {}",
       [&] { pgStatBgwriterExporter->Collect(sink); });
  area("Collecting pg_stat_database metrics", "Database metrics collection completed in {}",
       [&] { pgStatDatabaseExporter->Collect(sink); });
  area("Collecting pg_stat_user_tables metrics", "User tables metrics collection completed in {}",
       [&] { pgStatUserTablesExporter->Collect(sink); });
  area("Collecting pg_stat_user_indexes metrics", "User indexes metrics collection completed in {}",
       [&] { pgStatUserIndexesExporter->Collect(sink); });
  area("Collecting pg_stat_replication metrics", "Replication metrics collection completed in {}",
       [&] { pgStatReplicationExporter->Collect(sink); });
  area("Collecting pg_locks metrics", "Locks metrics collection completed in {}",
       [&] { pgLocksExporter->Collect(sink); });
  area("Collecting size metrics", "Size metrics collection completed in {}",
       [&] { pgSizeExporter->Collect(sink); });

  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start);
  LOG_DEBUG("Velmora metrics collection completed successfully in {}",
            utils::FormatDuration(total));
  if (collectionTooSlow(total)) {
    LOG_WARN("Metrics collection took longer than expected: {}", utils::FormatDuration(total));
  }
}

std::shared_ptr<exporter::Metric> NewVelmoraExporterFromConfig(const exporter::Config& cfg) {
  if (cfg.Instances.empty()) {
    // Monitoring a built-in address nobody configured would hide the mistake.
    LOG_ERROR("Failed to load config: {}", "no instance configured");
    return nullptr;
  }
  // Only the first instance is monitored; later entries are ignored.
  const auto& inst = cfg.Instances.front();
  const std::string dsn = inst.Connection.BuildDSN();
  const std::string uri = inst.Connection.BuildLable();

  LOG_DEBUG("Connecting to Velmora instance: {}", inst.Name);
  auto db = velmora::DB::Open("velmora", dsn);
  if (!db.ok()) {
    LOG_ERROR("Failed to open database: {}", db.error().message);
    return nullptr;
  }
  // An instance that is down now may answer later: the exporter is built all the same and every
  // scrape reports pg_up until it does.
  if (auto st = (*db)->Ping(); !st.ok()) {
    LOG_ERROR("Failed to ping database: {}", st.error().message);
  } else {
    LOG_DEBUG("Successfully connected to database, initializing exporters");
  }

  auto exp = std::make_shared<VelmoraExporter>(AreaContext{*db, inst.Name, uri});
  LOG_DEBUG("VelmoraExporter initialized successfully");
  return exp;
}

std::shared_ptr<exporter::Metric> NewVelmoraExporter(const exporter::CommandLine& cl) {
  LOG_DEBUG("Creating new VelmoraExporter");
  auto cfg = exporter::LoadConfig(cl);
  if (!cfg.ok()) {
    LOG_ERROR("Failed to load config: {}", cfg.error().message);
    return nullptr;
  }
  return NewVelmoraExporterFromConfig(*cfg);
}

}  // namespace metrics
