/*
 * Reports how far each standby lags behind and how many replication connections there are. One
 * collector call supplies both the total and the per-connection records; Collect sends the total
 * first, then walks the records. The families do not share one label set: lag is split by
 * application, client address and state, the start time by application and address, and the total
 * by neither. A collector error returns false before even the total is sent.
 */
#include "metrics/pg_stat_replication_exporter.h"

#include <string>
#include <vector>

#include "collector/pg_stat_replication_collector.h"
#include "logger/logger.h"
#include "metrics/base_metrics.h"

namespace metrics {

// Filled by position in newPgStatReplicationMetrics, so the two orders must agree. It is complete
// only in this source file, which is why the exporter's destructor is defined here too.
struct pgStatReplicationMetrics {
  baseMetrics writeLagMetric;
  baseMetrics flushLagMetric;
  baseMetrics replayLagMetric;
  baseMetrics totalReplicasMetric;
  baseMetrics backendStartMetric;
};

namespace {

std::unique_ptr<const pgStatReplicationMetrics> newPgStatReplicationMetrics() {
  // Since state is a label, a standby going from catchup to streaming starts a new lag series. Its
  // start time series carries no state and continues unbroken.
  const std::vector<std::string> lag = {"application_name", "client_addr", "state"};
  return std::make_unique<const pgStatReplicationMetrics>(pgStatReplicationMetrics{
      baseMetrics::New("pg_stat_replication_write_lag_seconds",
                       "Time elapsed between flushing recent WAL locally and receiving "
                       "notification that this standby server has written it",
                       lag),
      baseMetrics::New("pg_stat_replication_flush_lag_seconds",
                       "Time elapsed between flushing recent WAL locally and receiving "
                       "notification that this standby server has written and flushed it",
                       lag),
      baseMetrics::New("pg_stat_replication_replay_lag_seconds",
                       "Time elapsed between flushing recent WAL locally and receiving "
                       "notification that this standby server has written, flushed and applied it",
                       lag),
      baseMetrics::New("pg_stat_replication_total_replicas",
                       "Total number of replication connections", {}),
      baseMetrics::New("pg_stat_replication_backend_start_time",
                       "Time when this process was started", {"application_name", "client_addr"}),
  });
}

}  // namespace

PgStatReplicationExporter::PgStatReplicationExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgStatReplicationMetrics()) {}

PgStatReplicationExporter::~PgStatReplicationExporter() = default;

std::unique_ptr<PgStatReplicationExporter> NewPgStatReplicationExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatReplicationExporter>(ctx);
}

bool PgStatReplicationExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto c = collector::ScrapePgStatReplication(run);
  if (!c.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_replication: {}", c.error().message);
    return false;
  }
  const auto& m = *metrics;
  // Sent on every scrape, so that "no standby" reads as 0 rather than as a missing series.
  m.totalReplicasMetric.collect(sink, {instance, uri}, static_cast<double>(c->TotalReplicas));
  // The labels come from the record's fields; the map key is not used.
  for (const auto& [key, r] : c->Replications) {
    const std::vector<std::string> lv = {instance, uri, r.ApplicationName, r.ClientAddr, r.State};
    m.writeLagMetric.collect(sink, lv, r.WriteLag);
    m.flushLagMetric.collect(sink, lv, r.FlushLag);
    m.replayLagMetric.collect(sink, lv, r.ReplayLag);
    // Four values instead of the five in lv, because this family declares no state label; passing
    // lv would give one value too many. A missing start time is sent as 0.
    m.backendStartMetric.collect(sink, {instance, uri, r.ApplicationName, r.ClientAddr},
                                 r.BackendStart ? static_cast<double>(r.BackendStart->Unix()) : 0);
  }
  return true;
}

}  // namespace metrics
