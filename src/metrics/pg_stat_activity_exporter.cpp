/*
 * Turns one reading of pg_stat_activity into gauge samples labelled with the instance and URI. The
 * metric families are built once, when the exporter is constructed, and each Collect call reuses
 * them with fresh figures from the collector. Scalar figures become one sample apiece, while the
 * database, user and wait event maps become one sample per entry. The error check comes before the
 * first sample, so a scrape that reports an error leaves the sink untouched.
 */
#include "metrics/pg_stat_activity_exporter.h"

#include "collector/pg_stat_activity_collector.h"
#include "logger/logger.h"

namespace metrics {

// The initializers fill the struct by position. All members share one type, so two swapped entries
// still compile and values then go out under the wrong name; keep this order in step with
// pgStatActivityMetrics. The last argument names the labels that follow instance and uri.
pgStatActivityMetrics newPgStatActivityMetrics() {
  return pgStatActivityMetrics{
      baseMetrics::New("pg_stat_activity_connections_active",
                       "Number of active connections from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_connections_idle",
                       "Number of idle connections from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_connections_idle_in_transaction",
                       "Number of idle in transaction connections from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_connections_waiting",
                       "Number of waiting connections from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_connections_other",
                       "Number of other state connections from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_connections_total",
                       "Total number of connections from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_connections_by_database",
                       "Number of connections by database from pg_stat_activity", {"database"}),
      baseMetrics::New("pg_stat_activity_connections_by_user",
                       "Number of connections by user from pg_stat_activity", {"user"}),
      baseMetrics::New("pg_stat_activity_wait_events",
                       "Number of connections by wait event type from pg_stat_activity",
                       {"wait_event_type"}),
      baseMetrics::New("pg_stat_activity_long_running_queries",
                       "Number of long running queries (>5 minutes) from pg_stat_activity", {}),
      baseMetrics::New("pg_stat_activity_oldest_query_duration_seconds",
                       "Duration of the oldest active query in seconds from pg_stat_activity", {}),
  };
}

PgStatActivityExporter::PgStatActivityExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgStatActivityMetrics()) {}

bool PgStatActivityExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgStatActivity(run);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_activity: {}", err.error().message);
    return false;
  }
  auto gauge = [&](const baseMetrics& m, double v) { m.collect(sink, {instance, uri}, v); };
  // The map key goes third, matching the single extra label these families declare. Entries {app:
  // 3, postgres: 1} give two samples, 3 and 1. An empty map gives none, and a key that is absent
  // from the map sends no sample rather than a 0.
  auto perKey = [&](const baseMetrics& m, const std::map<std::string, int64_t>& entries) {
    for (const auto& [key, count] : entries) {
      m.collect(sink, {instance, uri, key}, static_cast<double>(count));
    }
  };
  gauge(metrics.activeConnectionsMetric, static_cast<double>(stats.ActiveConnections));
  gauge(metrics.idleConnectionsMetric, static_cast<double>(stats.IdleConnections));
  gauge(metrics.idleInTransactionConnectionsMetric,
        static_cast<double>(stats.IdleInTransactionConnections));
  gauge(metrics.waitingConnectionsMetric, static_cast<double>(stats.WaitingConnections));
  gauge(metrics.otherConnectionsMetric, static_cast<double>(stats.OtherConnections));
  gauge(metrics.totalConnectionsMetric, static_cast<double>(stats.TotalConnections));
  perKey(metrics.connectionsByDatabaseMetric, stats.ConnectionsByDatabase);
  perKey(metrics.connectionsByUserMetric, stats.ConnectionsByUser);
  perKey(metrics.waitEventStatsMetric, stats.WaitEventStats);
  gauge(metrics.longRunningQueriesMetric, static_cast<double>(stats.LongRunningQueries));
  // Goes out as the collector delivers it, in the seconds the help text promises; no unit
  // conversion happens here.
  gauge(metrics.oldestQueryDurationMetric, stats.OldestQueryDuration);
  return true;
}

std::unique_ptr<PgStatActivityExporter> NewPgStatActivityExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatActivityExporter>(ctx);
}

}  // namespace metrics
