/*
 * Reads each database's transaction ID and multixact ID age and sends them as samples together
 * with the two autovacuum freeze limits. The metric families are built once, in the constructor,
 * and reused by each scrape. Collect does its reading through the handle it is passed, so the
 * caller decides the deadline and can judge the outcome.
 */
#include "metrics/pg_wraparound_exporter.h"

#include "collector/pg_wraparound_collector.h"
#include "logger/logger.h"

namespace metrics {

// The initializers fill the struct by position, so their order must match its fields; a swap would
// still compile and send values under the wrong name.
pgWraparoundMetrics newPgWraparoundMetrics() {
  return pgWraparoundMetrics{
      baseMetrics::New("pg_database_xid_age",
                       "Age of the database's oldest unfrozen transaction ID (age(datfrozenxid))",
                       {"database"}),
      baseMetrics::New("pg_database_mxid_age",
                       "Age of the database's oldest unfrozen multixact ID (mxid_age(datminmxid))",
                       {"database"}),
      baseMetrics::New("pg_settings_autovacuum_freeze_max_age",
                       "Transaction ID age at which autovacuum forces a freezing vacuum", {}),
      baseMetrics::New("pg_settings_autovacuum_multixact_freeze_max_age",
                       "Multixact ID age at which autovacuum forces a freezing vacuum", {}),
  };
}

PgWraparoundExporter::PgWraparoundExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgWraparoundMetrics()) {}

bool PgWraparoundExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgWraparound(run);
  size_t sent = 0;
  for (const auto& d : stats.Databases) {
    metrics.xidAgeMetric.collect(sink, {instance, uri, d.Database}, static_cast<double>(d.XidAge));
    ++sent;
  }
  // A second pass keeps the samples of one family together.
  for (const auto& d : stats.Databases) {
    metrics.mxidAgeMetric.collect(sink, {instance, uri, d.Database},
                                  static_cast<double>(d.MxidAge));
    ++sent;
  }
  metrics.freezeMaxAgeMetric.collect(sink, {instance, uri},
                                     static_cast<double>(stats.AutovacuumFreezeMaxAge));
  metrics.multixactFreezeMaxAgeMetric.collect(
      sink, {instance, uri}, static_cast<double>(stats.AutovacuumMultixactFreezeMaxAge));
  // Three databases give 3 + 3 + 2 = 8.
  sent += 2;
  LOG_DEBUG("Successfully exported {} wraparound metrics for {} databases", sent,
            stats.Databases.size());
  // A failed reading is still sent as far as it got; only the result tells the caller.
  return err.ok();
}

std::unique_ptr<PgWraparoundExporter> NewPgWraparoundExporter(const AreaContext& ctx) {
  return std::make_unique<PgWraparoundExporter>(ctx);
}

}  // namespace metrics
