/*
 * Reports the server's recovery role and, where the reading has them, two replay lag values.
 * Collect first settles which WAL function names to use, through a probe kept in the functions
 * member, then runs the scrape with them. The role decides the rest: without it nothing is sent,
 * and with it each lag value goes out on its own condition.
 */
#include "metrics/pg_recovery_exporter.h"

#include "collector/pg_recovery_collector.h"
#include "logger/logger.h"

namespace metrics {

pgRecoveryMetrics newPgRecoveryMetrics() {
  return pgRecoveryMetrics{
      baseMetrics::New("pg_recovery_is_standby",
                       "Whether the server is a standby in recovery (1) or a primary (0)", {}),
      baseMetrics::New("pg_recovery_replay_delay_seconds",
                       "Age of the last transaction replayed on the standby while received WAL "
                       "waits for replay, 0 when replay has caught up, in seconds",
                       {}),
      baseMetrics::New("pg_recovery_receive_replay_gap_bytes",
                       "WAL received by the standby but not yet replayed, in bytes", {}),
  };
}

PgRecoveryExporter::PgRecoveryExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgRecoveryMetrics()) {}

bool PgRecoveryExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  // Without an answer the newer names are tried; the probe is asked again next time.
  auto fns = functions.Get([&] { return collector::ProbeWalFunctions(run); });
  auto [stats, err] =
      collector::ScrapePgRecovery(run, fns.ok() ? *fns : collector::WalFunctions::kWal);
  // The probe's error takes the place of the scrape's, so a scrape on the fallback names returns
  // false even if it succeeded.
  if (!fns.ok()) err = fns.error();
  // Unread, the role is unknown: a 0 would claim a primary.
  if (!stats.Read) return false;
  size_t sent = 1;
  metrics.isStandbyMetric.collect(sink, {instance, uri}, stats.IsStandby ? 1 : 0);
  // Tests for presence, not size: a delay of 0 is still sent.
  if (stats.ReplayDelaySeconds) {
    metrics.replayDelaySecondsMetric.collect(sink, {instance, uri}, *stats.ReplayDelaySeconds);
    ++sent;
  }
  // Independent of the delay, so either value may go out without the other.
  if (stats.ReceiveReplayGapBytes) {
    metrics.receiveReplayGapBytesMetric.collect(sink, {instance, uri},
                                                *stats.ReceiveReplayGapBytes);
    ++sent;
  }
  LOG_DEBUG("Successfully exported {} pg_recovery metrics", sent);
  return err.ok();
}

std::unique_ptr<PgRecoveryExporter> NewPgRecoveryExporter(const AreaContext& ctx) {
  return std::make_unique<PgRecoveryExporter>(ctx);
}

}  // namespace metrics
