/*
 * Reports the WAL position and the archiver's counts and times, sending all five families on every
 * Collect call, even after a failure. Collect first obtains the WAL function names, then scrapes
 * with them, and starts from default figures in case the names cannot be had. Its return value,
 * not the absence of samples, tells the caller that the area failed.
 */
#include "metrics/pg_wal_exporter.h"

#include <tuple>

#include "collector/pg_wal_collector.h"
#include "logger/logger.h"

namespace metrics {

// Initializers are matched to pgWalMetrics members by position, so a new family must take the same
// place in both.
pgWalMetrics newPgWalMetrics() {
  return pgWalMetrics{
      baseMetrics::New("pg_wal_position_bytes",
                       "Current WAL position in bytes (replayed position on a standby)", {}),
      baseMetrics::New("pg_stat_archiver_archived_count_total",
                       "Number of WAL files successfully archived", {}),
      baseMetrics::New("pg_stat_archiver_failed_count_total",
                       "Number of failed attempts to archive WAL files", {}),
      baseMetrics::New("pg_stat_archiver_last_archived_time",
                       "Time of the last successful archive operation in Unix seconds (0 if never)",
                       {}),
      baseMetrics::New("pg_stat_archiver_last_failed_time",
                       "Time of the last failed archive operation in Unix seconds (0 if never)",
                       {}),
  };
}

PgWalExporter::PgWalExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgWalMetrics()) {}

bool PgWalExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  // The probe is passed as a callable, leaving it to Get whether and when it runs against this
  // scrape's handle.
  auto fns = functions.Get([&] { return collector::ProbeWalFunctions(run); });
  auto stats = model::NewPgWalStat();
  base::Status err;
  // Without the names nothing can be asked; the families still go out at their defaults.
  if (fns.ok()) {
    // Replaces the defaults with whatever the scrape returned, even when err reports a failure,
    // and those figures are sent below. Dereferencing fns is valid only in this branch.
    std::tie(stats, err) = collector::ScrapePgWal(run, *fns);
  } else {
    err = fns.error();
  }
  metrics.positionBytesMetric.collect(sink, {instance, uri}, stats.PositionBytes);
  metrics.archivedCountMetric.collect(sink, {instance, uri},
                                      static_cast<double>(stats.ArchivedCount));
  metrics.failedCountMetric.collect(sink, {instance, uri}, static_cast<double>(stats.FailedCount));
  metrics.lastArchivedTimeMetric.collect(sink, {instance, uri}, stats.LastArchivedTime);
  metrics.lastFailedTimeMetric.collect(sink, {instance, uri}, stats.LastFailedTime);
  LOG_DEBUG("Successfully exported 5 WAL metrics (position: {} bytes, archived: {}, failed: {})",
            stats.PositionBytes, stats.ArchivedCount, stats.FailedCount);
  // Both branches above assign err, so this covers a failed probe as well as a failed scrape.
  return err.ok();
}

std::unique_ptr<PgWalExporter> NewPgWalExporter(const AreaContext& ctx) {
  return std::make_unique<PgWalExporter>(ctx);
}

}  // namespace metrics
