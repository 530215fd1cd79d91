/*
 * Publishes lock counts as four labelled breakdowns and three plain totals. Collect has the
 * collector read everything through the given handle first, then sends the breakdowns by type,
 * mode, state and database, and the totals last. The result tells whether the reading passed
 * without an error, not whether samples were sent: they go out in both cases.
 */
#include "metrics/pg_locks_exporter.h"

#include "collector/pg_locks_collector.h"
#include "logger/logger.h"

namespace metrics {

// The label lists name only what follows instance and uri; each breakdown adds one, which Collect
// supplies as its third value.
pgLocksMetrics newPgLocksMetrics() {
  return pgLocksMetrics{
      baseMetrics::New("pg_locks_by_type", "Number of locks by lock type", {"locktype"}),
      baseMetrics::New("pg_locks_by_mode", "Number of locks by lock mode", {"mode"}),
      baseMetrics::New("pg_locks_by_state", "Number of locks by lock state", {"state"}),
      baseMetrics::New("pg_locks_by_database", "Number of locks by database", {"database"}),
      baseMetrics::New("pg_locks_waiting_total", "Total number of waiting locks", {}),
      baseMetrics::New("pg_locks_granted_total", "Total number of granted locks", {}),
      baseMetrics::New("pg_locks_total", "Total number of locks", {}),
  };
}

PgLocksExporter::PgLocksExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgLocksMetrics()) {}

bool PgLocksExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgLocks(run);
  // Failures inside are absorbed: the area still sends what it read; `err` is the first one.
  size_t sent = 0;
  // An empty map sends nothing, so a breakdown without entries leaves no samples.
  auto perKey = [&](const baseMetrics& m, const std::map<std::string, int64_t>& entries) {
    for (const auto& [key, count] : entries) {
      m.collect(sink, {instance, uri, key}, static_cast<double>(count));
      ++sent;
    }
  };
  perKey(metrics.locksByTypeMetric, stats.LocksByType);
  perKey(metrics.locksByModeMetric, stats.LocksByMode);
  perKey(metrics.locksByStateMetric, stats.LocksByState);
  perKey(metrics.locksByDatabaseMetric, stats.LocksByDatabase);
  metrics.waitingLocksMetric.collect(sink, {instance, uri},
                                     static_cast<double>(stats.WaitingLocks));
  metrics.grantedLocksMetric.collect(sink, {instance, uri},
                                     static_cast<double>(stats.GrantedLocks));
  metrics.totalLocksMetric.collect(sink, {instance, uri}, static_cast<double>(stats.TotalLocks));
  // Two types, three modes, one state and two databases make 8, and the totals bring it to 11.
  sent += 3;
  LOG_DEBUG("Successfully exported {} pg_locks metrics (total: {} locks, waiting: {}, granted: {})",
            sent, stats.TotalLocks, stats.WaitingLocks, stats.GrantedLocks);
  return err.ok();
}

std::unique_ptr<PgLocksExporter> NewPgLocksExporter(const AreaContext& ctx) {
  return std::make_unique<PgLocksExporter>(ctx);
}

}  // namespace metrics
