/*
 * Publishes the sizes of databases, tables and tablespaces in bytes. One collector call fills the
 * maps and both sums; Collect then sends databases with their sum, tables with theirs, and
 * tablespaces, which have none. It only forwards: the sums come from the collector and are not
 * added up here.
 */
#include "metrics/pg_size_exporter.h"

#include "collector/pg_size_collector.h"
#include "logger/logger.h"

namespace metrics {

// Two similar names differ: pg_table_total_size_bytes is one table with its indexes,
// pg_table_size_total_bytes the sum over tables. The entries match the fields of pgSizeMetrics by
// position, so new ones must go in the same place in both.
pgSizeMetrics newPgSizeMetrics() {
  return pgSizeMetrics{
      baseMetrics::New("pg_database_size_bytes", "Size of database in bytes", {"database"}),
      baseMetrics::New("pg_database_size_total_bytes", "Total size of all databases in bytes", {}),
      baseMetrics::New("pg_table_size_bytes", "Size of table in bytes (excluding indexes)",
                       {"schema", "table"}),
      baseMetrics::New("pg_table_total_size_bytes",
                       "Total size of table in bytes (including indexes)", {"schema", "table"}),
      baseMetrics::New("pg_table_size_total_bytes", "Total size of all tables in bytes", {}),
      baseMetrics::New("pg_tablespace_size_bytes", "Size of tablespace in bytes", {"tablespace"}),
  };
}

PgSizeExporter::PgSizeExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgSizeMetrics()) {}

bool PgSizeExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgSizeStats(run);
  // Failures inside are absorbed: the area still sends what it read; `err` is the first one.
  for (const auto& [name, d] : stats.DatabaseSizes) {
    // The label comes from the record, not from the map key.
    metrics.databaseSizeMetric.collect(sink, {instance, uri, d.DatName},
                                       static_cast<double>(d.Size));
  }
  metrics.totalDatabaseSizeMetric.collect(sink, {instance, uri},
                                          static_cast<double>(stats.TotalDatabaseSize));
  for (const auto& [key, t] : stats.TableSizes) {
    // Schema and table are separate labels, so equal table names in two schemas stay two series.
    metrics.tableSizeMetric.collect(sink, {instance, uri, t.SchemaName, t.TableName},
                                    static_cast<double>(t.Size));
    metrics.tableTotalSizeMetric.collect(sink, {instance, uri, t.SchemaName, t.TableName},
                                         static_cast<double>(t.TotalSize));
  }
  metrics.totalTableSizeMetric.collect(sink, {instance, uri},
                                       static_cast<double>(stats.TotalTableSize));
  for (const auto& [name, s] : stats.TablespaceSizes) {
    metrics.tablespaceSizeMetric.collect(sink, {instance, uri, s.TablespaceName},
                                         static_cast<double>(s.Size));
  }
  // Serves the log text alone: 10485760 bytes show as 10 MB, while the samples keep bytes.
  constexpr int64_t kMB = 1048576;
  // Tables count twice, for their two families, and each sum once: 2 databases, 5 tables and 3
  // tablespaces give 2 + 1 + 10 + 1 + 3 = 17.
  LOG_DEBUG(
      "Successfully exported {} size metrics ({} databases: {} MB, {} tables: {} MB, {} "
      "tablespaces)",
      stats.DatabaseSizes.size() + 1 + 2 * stats.TableSizes.size() + 1 +
          stats.TablespaceSizes.size(),
      stats.DatabaseSizes.size(), stats.TotalDatabaseSize / kMB, stats.TableSizes.size(),
      stats.TotalTableSize / kMB, stats.TablespaceSizes.size());
  return err.ok();
}

std::unique_ptr<PgSizeExporter> NewPgSizeExporter(const AreaContext& ctx) {
  return std::make_unique<PgSizeExporter>(ctx);
}

}  // namespace metrics
