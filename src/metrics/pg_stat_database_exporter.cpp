/*
 * Publishes activity counters for each database, with the database name as a third label after
 * instance and URI. The collector returns a map of records by name, and Collect walks it, sending
 * the same set of families for every entry. Families are created once in the constructor and only
 * read afterwards, so a scrape changes no member of the exporter. A collector error ends the
 * scrape with false before any sample goes out, while an empty map counts as success and sends
 * nothing.
 */
#include "metrics/pg_stat_database_exporter.h"

#include <string>
#include <vector>

#include "collector/pg_stat_database_collector.h"
#include "logger/logger.h"
#include "metrics/base_metrics.h"

namespace metrics {

// One member per family, in the order newPgStatDatabaseMetrics lists its initializers. Adding a
// family takes three matching edits: a member here, an initializer at the same position, and a
// collect call in the loop.
struct pgStatDatabaseMetrics {
  baseMetrics numBackendsMetric;
  baseMetrics xactCommitMetric;
  baseMetrics xactRollbackMetric;
  baseMetrics blksReadMetric;
  baseMetrics blksHitMetric;
  baseMetrics tupReturnedMetric;
  baseMetrics tupFetchedMetric;
  baseMetrics tupInsertedMetric;
  baseMetrics tupUpdatedMetric;
  baseMetrics tupDeletedMetric;
  baseMetrics conflictsMetric;
  baseMetrics tempFilesMetric;
  baseMetrics tempBytesMetric;
  baseMetrics deadlocksMetric;
  baseMetrics statsResetMetric;
};

namespace {

// A database without a recorded reset time reports 0 instead of dropping out of the family.
// Readers of the metric must therefore treat 0 as "no time known", not as a moment in 1970. The
// unnamed namespace keeps this helper local; the same function is defined in other exporters, and
// with external linkage the definitions would clash at link time.
double unixOrZero(const std::optional<model::Instant>& t) {
  return t ? static_cast<double>(t->Unix()) : 0;
}

std::unique_ptr<const pgStatDatabaseMetrics> newPgStatDatabaseMetrics() {
  // Shared by all the families, which is why a single label vector per database serves every
  // collect call below.
  const std::vector<std::string> own = {"database"};
  return std::make_unique<const pgStatDatabaseMetrics>(pgStatDatabaseMetrics{
      baseMetrics::New("pg_stat_database_numbackends",
                       "Number of backends currently connected to this database", own),
      baseMetrics::New("pg_stat_database_xact_commit_total",
                       "Number of transactions in this database that have been committed", own),
      baseMetrics::New("pg_stat_database_xact_rollback_total",
                       "Number of transactions in this database that have been rolled back", own),
      baseMetrics::New("pg_stat_database_blks_read_total",
                       "Number of disk blocks read in this database", own),
      baseMetrics::New("pg_stat_database_blks_hit_total",
                       "Number of times disk blocks were found already in the buffer cache", own),
      baseMetrics::New("pg_stat_database_tup_returned_total",
                       "Number of rows returned by queries in this database", own),
      baseMetrics::New("pg_stat_database_tup_fetched_total",
                       "Number of rows fetched by queries in this database", own),
      baseMetrics::New("pg_stat_database_tup_inserted_total",
                       "Number of rows inserted by queries in this database", own),
      baseMetrics::New("pg_stat_database_tup_updated_total",
                       "Number of rows updated by queries in this database", own),
      baseMetrics::New("pg_stat_database_tup_deleted_total",
                       "Number of rows deleted by queries in this database", own),
      baseMetrics::New("pg_stat_database_conflicts_total",
                       "Number of queries canceled due to conflicts with recovery in this database",
                       own),
      baseMetrics::New("pg_stat_database_temp_files_total",
                       "Number of temporary files created by queries in this database", own),
      baseMetrics::New(
          "pg_stat_database_temp_bytes_total",
          "Total amount of data written to temporary files by queries in this database", own),
      baseMetrics::New("pg_stat_database_deadlocks_total",
                       "Number of deadlocks detected in this database", own),
      baseMetrics::New("pg_stat_database_stats_reset_time",
                       "Time at which these statistics were last reset for this database", own),
  });
}

}  // namespace

PgStatDatabaseExporter::PgStatDatabaseExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgStatDatabaseMetrics()) {}

// Must stay in this source file, after the struct's definition: destroying the unique_ptr member
// requires a complete type, which the header does not provide.
PgStatDatabaseExporter::~PgStatDatabaseExporter() = default;

std::unique_ptr<PgStatDatabaseExporter> NewPgStatDatabaseExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatDatabaseExporter>(ctx);
}

bool PgStatDatabaseExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto c = collector::ScrapePgStatDatabase(run);
  // The result has to be tested before c-> is used, since the map exists only on success.
  if (!c.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_database: {}", c.error().message);
    return false;
  }
  const auto& m = *metrics;
  for (const auto& [name, d] : c->Databases) {
    // Built once per database and reused for its 15 collect calls, so two databases lead to 30.
    // The order must be instance, uri, database, because values are matched to labels by position.
    const std::vector<std::string> lv = {instance, uri, name};
    m.numBackendsMetric.collect(sink, lv, static_cast<double>(d.NumBackends));
    m.xactCommitMetric.collect(sink, lv, static_cast<double>(d.XactCommit));
    m.xactRollbackMetric.collect(sink, lv, static_cast<double>(d.XactRollback));
    m.blksReadMetric.collect(sink, lv, static_cast<double>(d.BlksRead));
    m.blksHitMetric.collect(sink, lv, static_cast<double>(d.BlksHit));
    m.tupReturnedMetric.collect(sink, lv, static_cast<double>(d.TupReturned));
    m.tupFetchedMetric.collect(sink, lv, static_cast<double>(d.TupFetched));
    m.tupInsertedMetric.collect(sink, lv, static_cast<double>(d.TupInserted));
    m.tupUpdatedMetric.collect(sink, lv, static_cast<double>(d.TupUpdated));
    m.tupDeletedMetric.collect(sink, lv, static_cast<double>(d.TupDeleted));
    m.conflictsMetric.collect(sink, lv, static_cast<double>(d.Conflicts));
    m.tempFilesMetric.collect(sink, lv, static_cast<double>(d.TempFiles));
    // A double holds whole numbers exactly only up to 2^53, about 9.007e15; byte totals beyond
    // that are rounded to a nearby value.
    m.tempBytesMetric.collect(sink, lv, static_cast<double>(d.TempBytes));
    m.deadlocksMetric.collect(sink, lv, static_cast<double>(d.Deadlocks));
    m.statsResetMetric.collect(sink, lv, unixOrZero(d.StatsReset));
  }
  // Reached with an empty map too, so true means the query worked, not that samples were sent.
  return true;
}

}  // namespace metrics
