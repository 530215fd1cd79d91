/*
 * Publishes scan, row change, vacuum and analyze statistics for each user table, labelled by
 * schema and table after instance and URI. The constructor builds the families once; Collect makes
 * one collector call, then sends the full set of families for every table returned. Missing
 * maintenance times are turned into 0, so each table has the same set of samples. A collector
 * error returns false with nothing sent, whereas a database without user tables is a success.
 * Debug messages record which of these outcomes occurred.
 */
#include "metrics/pg_stat_user_tables_exporter.h"

#include <string>
#include <vector>

#include "collector/pg_stat_user_tables_collector.h"
#include "logger/logger.h"
#include "metrics/base_metrics.h"

namespace metrics {

// Every member has the same type and is filled by position, so the order must match the
// initializers in newPgStatUserTablesMetrics. The vacuum and analyze groups are easy to mix up:
// each lists manual count, automatic count, last manual time, last automatic time.
struct pgStatUserTablesMetrics {
  baseMetrics seqScanMetric;
  baseMetrics seqTupReadMetric;
  baseMetrics idxScanMetric;
  baseMetrics idxTupFetchMetric;
  baseMetrics nTupInsMetric;
  baseMetrics nTupUpdMetric;
  baseMetrics nTupDelMetric;
  baseMetrics nTupHotUpdMetric;
  baseMetrics nLiveTupMetric;
  baseMetrics nDeadTupMetric;
  baseMetrics nModSinceAnalyzeMetric;
  baseMetrics vacuumCountMetric;
  baseMetrics autovacuumCountMetric;
  baseMetrics lastVacuumMetric;
  baseMetrics lastAutovacuumMetric;
  baseMetrics analyzeCountMetric;
  baseMetrics autoanalyzeCountMetric;
  baseMetrics lastAnalyzeMetric;
  baseMetrics lastAutoanalyzeMetric;
};

namespace {

// Gives 0 for a table that has no recorded vacuum or analyze time, so "never" shows up as a value
// that can be queried rather than as a gap. A present time becomes whole Unix seconds. An age
// computed as now minus this metric is therefore huge for such tables, and queries should filter
// out 0 first.
double unixOrZero(const std::optional<model::Instant>& t) {
  return t ? static_cast<double>(t->Unix()) : 0;
}

std::unique_ptr<const pgStatUserTablesMetrics> newPgStatUserTablesMetrics() {
  // These two names follow instance and uri, so each sample needs four label values in that order.
  const std::vector<std::string> own = {"schema", "table"};
  // The finished set is stored as const: scrapes share it and cannot replace a family by accident.
  return std::make_unique<const pgStatUserTablesMetrics>(pgStatUserTablesMetrics{
      baseMetrics::New("pg_stat_user_tables_seq_scan_total",
                       "Number of sequential scans initiated on this table", own),
      baseMetrics::New("pg_stat_user_tables_seq_tup_read_total",
                       "Number of live rows fetched by sequential scans", own),
      baseMetrics::New("pg_stat_user_tables_idx_scan_total",
                       "Number of index scans initiated on this table", own),
      baseMetrics::New("pg_stat_user_tables_idx_tup_fetch_total",
                       "Number of live rows fetched by index scans", own),
      baseMetrics::New("pg_stat_user_tables_n_tup_ins_total", "Number of rows inserted", own),
      baseMetrics::New("pg_stat_user_tables_n_tup_upd_total", "Number of rows updated", own),
      baseMetrics::New("pg_stat_user_tables_n_tup_del_total", "Number of rows deleted", own),
      baseMetrics::New("pg_stat_user_tables_n_tup_hot_upd_total", "Number of rows HOT updated",
                       own),
      baseMetrics::New("pg_stat_user_tables_n_live_tup", "Estimated number of live rows", own),
      baseMetrics::New("pg_stat_user_tables_n_dead_tup", "Estimated number of dead rows", own),
      baseMetrics::New("pg_stat_user_tables_n_mod_since_analyze",
                       "Estimated number of rows modified since this table was last analyzed", own),
      baseMetrics::New("pg_stat_user_tables_vacuum_count_total",
                       "Number of times this table has been manually vacuumed", own),
      baseMetrics::New("pg_stat_user_tables_autovacuum_count_total",
                       "Number of times this table has been vacuumed by the autovacuum daemon",
                       own),
      baseMetrics::New("pg_stat_user_tables_last_vacuum_time",
                       "Last time at which this table was manually vacuumed", own),
      baseMetrics::New("pg_stat_user_tables_last_autovacuum_time",
                       "Last time at which this table was vacuumed by the autovacuum daemon", own),
      baseMetrics::New("pg_stat_user_tables_analyze_count_total",
                       "Number of times this table has been manually analyzed", own),
      baseMetrics::New("pg_stat_user_tables_autoanalyze_count_total",
                       "Number of times this table has been analyzed by the autovacuum daemon",
                       own),
      baseMetrics::New("pg_stat_user_tables_last_analyze_time",
                       "Last time at which this table was manually analyzed", own),
      baseMetrics::New("pg_stat_user_tables_last_autoanalyze_time",
                       "Last time at which this table was analyzed by the autovacuum daemon", own),
  });
}

}  // namespace

PgStatUserTablesExporter::PgStatUserTablesExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgStatUserTablesMetrics()) {}

// The member's deleter needs the full struct, so this definition has to come after it and cannot
// move to the header, where the type is only declared.
PgStatUserTablesExporter::~PgStatUserTablesExporter() = default;

std::unique_ptr<PgStatUserTablesExporter> NewPgStatUserTablesExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatUserTablesExporter>(ctx);
}

// Samples per table, one per family.
constexpr int kUserTableSamples = 19;

bool PgStatUserTablesExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto c = collector::ScrapePgStatUserTables(run);
  if (!c.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_user_tables: {}", c.error().message);
    return false;
  }
  // Having no tables is a normal state, for instance in a new database, so it must not be reported
  // as a failed area. The early return also skips the export messages below.
  if (c->Tables.empty()) {
    LOG_DEBUG("No user tables found in pg_stat_user_tables");
    return true;
  }
  LOG_DEBUG("Exporting metrics for {} user tables", c->Tables.size());
  const auto& m = *metrics;
  // Counts samples for the closing debug message only; it affects neither what is sent nor the
  // return value.
  size_t sent = 0;
  for (const auto& [key, t] : c->Tables) {
    // The record's own names, not the key: a name containing a dot would split wrongly.
    const std::vector<std::string> lv = {instance, uri, t.SchemaName, t.TableName};
    m.seqScanMetric.collect(sink, lv, static_cast<double>(t.SeqScan));
    m.seqTupReadMetric.collect(sink, lv, static_cast<double>(t.SeqTupRead));
    m.idxScanMetric.collect(sink, lv, static_cast<double>(t.IdxScan));
    m.idxTupFetchMetric.collect(sink, lv, static_cast<double>(t.IdxTupFetch));
    m.nTupInsMetric.collect(sink, lv, static_cast<double>(t.NTupIns));
    m.nTupUpdMetric.collect(sink, lv, static_cast<double>(t.NTupUpd));
    m.nTupDelMetric.collect(sink, lv, static_cast<double>(t.NTupDel));
    m.nTupHotUpdMetric.collect(sink, lv, static_cast<double>(t.NTupHotUpd));
    // The live, dead and modified-since-analyze figures are estimates that can fall as well as
    // rise, which is why their metric names lack the _total suffix of the counters around them.
    m.nLiveTupMetric.collect(sink, lv, static_cast<double>(t.NLiveTup));
    m.nDeadTupMetric.collect(sink, lv, static_cast<double>(t.NDeadTup));
    m.nModSinceAnalyzeMetric.collect(sink, lv, static_cast<double>(t.NModSinceAnalyze));
    m.vacuumCountMetric.collect(sink, lv, static_cast<double>(t.VacuumCount));
    m.autovacuumCountMetric.collect(sink, lv, static_cast<double>(t.AutovacuumCount));
    // Times go through unixOrZero instead of a plain cast because each is optional. The automatic
    // and manual runs have separate times, so one may be 0 while the other is set.
    m.lastVacuumMetric.collect(sink, lv, unixOrZero(t.LastVacuum));
    m.lastAutovacuumMetric.collect(sink, lv, unixOrZero(t.LastAutovacuum));
    m.analyzeCountMetric.collect(sink, lv, static_cast<double>(t.AnalyzeCount));
    m.autoanalyzeCountMetric.collect(sink, lv, static_cast<double>(t.AutoanalyzeCount));
    m.lastAnalyzeMetric.collect(sink, lv, unixOrZero(t.LastAnalyze));
    m.lastAutoanalyzeMetric.collect(sink, lv, unixOrZero(t.LastAutoanalyze));
    // Adds a constant rather than counting calls, so three tables give 3 * 19 = 57. When a family
    // is added or removed, kUserTableSamples must change with the collect calls, or the logged
    // total will be wrong.
    sent += kUserTableSamples;
  }
  LOG_DEBUG("Successfully exported {} pg_stat_user_tables metrics for {} tables", sent,
            c->Tables.size());
  return true;
}

}  // namespace metrics
