/*
 * Publishes scan and row counters for each user index, labelled by schema, table and index name
 * after instance and URI. Collect fetches all records in one collector call and sends three
 * samples for each, using families the constructor built once. A collector error gives false with
 * nothing sent; an empty result gives true.
 */
#include "metrics/pg_stat_user_indexes_exporter.h"

#include <string>
#include <vector>

#include "collector/pg_stat_user_indexes_collector.h"
#include "logger/logger.h"
#include "metrics/base_metrics.h"

namespace metrics {

struct pgStatUserIndexesMetrics {
  baseMetrics idxScanMetric;
  baseMetrics idxTupReadMetric;
  baseMetrics idxTupFetchMetric;
};

namespace {

std::unique_ptr<const pgStatUserIndexesMetrics> newPgStatUserIndexesMetrics() {
  // The order here fixes the order of the last three values in Collect's label vector. All are
  // strings, so a swap would compile and mislabel every sample.
  const std::vector<std::string> own = {"schema", "table", "index"};
  return std::make_unique<const pgStatUserIndexesMetrics>(pgStatUserIndexesMetrics{
      baseMetrics::New("pg_stat_user_indexes_idx_scan_total",
                       "Number of index scans initiated on this index", own),
      baseMetrics::New("pg_stat_user_indexes_idx_tup_read_total",
                       "Number of index entries returned by scans on this index", own),
      baseMetrics::New("pg_stat_user_indexes_idx_tup_fetch_total",
                       "Number of live table rows fetched by simple index scans using this index",
                       own),
  });
}

}  // namespace

PgStatUserIndexesExporter::PgStatUserIndexesExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgStatUserIndexesMetrics()) {}

PgStatUserIndexesExporter::~PgStatUserIndexesExporter() = default;

std::unique_ptr<PgStatUserIndexesExporter> NewPgStatUserIndexesExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatUserIndexesExporter>(ctx);
}

bool PgStatUserIndexesExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto c = collector::ScrapePgStatUserIndexes(run);
  if (!c.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_user_indexes: {}", c.error().message);
    return false;
  }
  const auto& m = *metrics;
  for (const auto& [key, i] : c->Indexes) {
    // Names are taken from the record, not from the map key, so nothing has to be split. Two
    // indexes produce six samples, three under each label set.
    const std::vector<std::string> lv = {instance, uri, i.SchemaName, i.TableName, i.IndexName};
    m.idxScanMetric.collect(sink, lv, static_cast<double>(i.IdxScan));
    m.idxTupReadMetric.collect(sink, lv, static_cast<double>(i.IdxTupRead));
    m.idxTupFetchMetric.collect(sink, lv, static_cast<double>(i.IdxTupFetch));
  }
  return true;
}

}  // namespace metrics
