/*
 * Collects usage counters for every index in pg_stat_user_indexes and declares how they go out as
 * metrics. ScrapePgStatUserIndexes hands the column table, an existence query and the main query
 * to the shared view reader, and its callback puts each row into a collection keyed by schema,
 * table and index name. kUserIndexesArea uses the same column table for emission, so the select
 * list, kColumns and the record have to change together. Null counters are read as 0.
 */
#include "areas/pg_stat_user_indexes.h"

#include <string>
#include <vector>

#include "areas/declaration.h"
#include "areas/fallback.h"
#include "logger/logger.h"

namespace areas {
namespace {

using R = PgStatUserIndex;

// The statement reads every row, in this order.
// clang-format off
constexpr areas::Row<R> kColumns[] = {
    {"schemaname", &R::SchemaName},
    {"tablename", &R::TableName},
    {"indexrelname", &R::IndexName},
    {"indexrelid", &R::IndexID},
    {"idx_scan", &R::IdxScan, "pg_stat_user_indexes_idx_scan_total", "Number of index scans initiated on this index"},
    {"idx_tup_read", &R::IdxTupRead, "pg_stat_user_indexes_idx_tup_read_total", "Number of index entries returned by scans on this index"},
    {"idx_tup_fetch", &R::IdxTupFetch, "pg_stat_user_indexes_idx_tup_fetch_total", "Number of live table rows fetched by simple index scans using this index"},
};
// clang-format on

constexpr std::string_view kUserIndexesExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_user_indexes'";

// The view names its table column relname; it is read as tablename.
constexpr std::string_view kUserIndexesQuery =
    "SELECT COALESCE(schemaname, 'public') as schemaname, "
    "COALESCE(relname, 'unknown') as tablename, "
    "COALESCE(indexrelname, 'unknown') as indexrelname, COALESCE(indexrelid, 0) as indexrelid, "
    "COALESCE(idx_scan, 0) as idx_scan, COALESCE(idx_tup_read, 0) as idx_tup_read, "
    "COALESCE(idx_tup_fetch, 0) as idx_tup_fetch FROM pg_stat_user_indexes";

// Only the first few indexes are logged one by one, so that a large schema keeps the log short.
constexpr int kLoggedIndexes = 5;

}  // namespace

PgStatUserIndexesCollection ScrapePgStatUserIndexes(velmora::DB& db,
                                                    PgStatUserIndexesCollection storage) {
  LOG_DEBUG("Starting pg_stat_user_indexes collection");
  // Nothing here clears the collection passed in, so it has to arrive empty or cleared; otherwise
  // indexes dropped since the last scrape would remain in it.
  PgStatUserIndexesCollection c = std::move(storage);
  int count = 0;
  const bool read = areas::ReadViewRows(
      db, areas::Table<R>(kColumns), "pg_stat_user_indexes", kUserIndexesExistsQuery,
      kUserIndexesQuery, "Failed to scan index statistics row", [&](auto&, R& r) {
        ++count;
        // With seven rows, count runs from 1 to 7 and the first five are logged.
        if (count <= kLoggedIndexes) {
          LOG_DEBUG("Index {}.{}.{} - scans: {}, tup_read: {}, tup_fetch: {}", r.SchemaName,
                    r.TableName, r.IndexName, r.IdxScan, r.IdxTupRead, r.IdxTupFetch);
        }
        // This has to follow the log line, because the move leaves the names in r unspecified.
        c.Indexes.Put(std::move(r));
      });
  // Rows put before the reader gave up stay in c; only the success line is skipped.
  if (!read) return c;
  // count is of rows, not of entries: schema "a.b" with table "c" and schema "a" with table "b.c"
  // share a key when their index names match, giving a count of 2 but one entry.
  LOG_DEBUG("Successfully collected pg_stat_user_indexes data for {} indexes", count);
  return c;
}

namespace {

using C = PgStatUserIndexesCollection;

constexpr Statement kStatements[] = {{"full", kUserIndexesQuery}};

}  // namespace

const Declaration<C, R> kUserIndexesArea{
    .area = {"user_indexes", "Collecting pg_stat_user_indexes metrics",
             "User indexes metrics collection completed in {}", Scope::kEachDatabase},
    .read = Delivering<ScrapePgStatUserIndexes>,
    .rows = kColumns,
    .labels = {{{"schema", &R::SchemaName}, {"table", &R::TableName}, {"index", &R::IndexName}}},
    .records = &detail::Rows<&C::Indexes>,
    .later = true,
    .statements = kStatements,
};

}  // namespace areas
