#include "collector/pg_stat_user_indexes_collector.h"

#include <string>

#include "logger/logger.h"

namespace collector {
namespace {

constexpr const char* kUserIndexesExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_user_indexes'";

// The view names its table column relname; it is read as tablename.
constexpr const char* kUserIndexesQuery =
    "SELECT COALESCE(schemaname, 'public') as schemaname, "
    "COALESCE(relname, 'unknown') as tablename, "
    "COALESCE(indexrelname, 'unknown') as indexrelname, COALESCE(indexrelid, 0) as indexrelid, "
    "COALESCE(idx_scan, 0) as idx_scan, COALESCE(idx_tup_read, 0) as idx_tup_read, "
    "COALESCE(idx_tup_fetch, 0) as idx_tup_fetch FROM pg_stat_user_indexes";

// Only the first few indexes are logged one by one, so that a large schema keeps the log short.
constexpr int kLoggedIndexes = 5;

}  // namespace

base::Result<model::PgStatUserIndexesCollection> ScrapePgStatUserIndexes(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_user_indexes collection");
  model::PgStatUserIndexesCollection c = model::NewPgStatUserIndexesCollection();
  int64_t exists = 0;
  if (!db.QueryRow(kUserIndexesExistsQuery, {}, &exists).ok() || exists == 0) {
    LOG_DEBUG("pg_stat_user_indexes table does not exist, returning empty collection");
    return c;
  }
  LOG_DEBUG("Executing pg_stat_user_indexes query");
  auto rows = db.Query(kUserIndexesQuery);
  if (!rows.ok()) {
    LOG_DEBUG("Failed to execute pg_stat_user_indexes query: {}", rows.error().message);
    return c;
  }
  int count = 0;
  // A stream that breaks off part-way keeps the rows read so far.
  while (rows->Next()) {
    model::PgStatUserIndex r = model::NewPgStatUserIndex();
    auto st = rows->Scan(&r.SchemaName, &r.TableName, &r.IndexName, &r.IndexID, &r.IdxScan,
                         &r.IdxTupRead, &r.IdxTupFetch);
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan index statistics row: {}", st.error().message);
      continue;
    }
    ++count;
    if (count <= kLoggedIndexes) {
      LOG_DEBUG("Index {}.{}.{} - scans: {}, tup_read: {}, tup_fetch: {}", r.SchemaName,
                r.TableName, r.IndexName, r.IdxScan, r.IdxTupRead, r.IdxTupFetch);
    }
    std::string key = r.GetIndexKey();
    c.Indexes.insert_or_assign(std::move(key), std::move(r));
  }
  LOG_DEBUG("Successfully collected pg_stat_user_indexes data for {} indexes", count);
  rows->Close();
  return c;
}

}  // namespace collector
