/*
 * Gathers per-table access and maintenance counters from pg_stat_user_tables in one of two ways.
 * ScrapePgStatUserTables first asks for all columns in one query; when that query fails, as it
 * does on a server that lacks one of the columns, it runs a reduced query and fetches the
 * remaining counters one by one. Both ways scan each row into a fresh record and put it into the
 * collection through store. Database failures are logged at debug level and not passed on, so a
 * caller may get an empty or partial collection in a successful result.
 */
#include "collector/pg_stat_user_tables_collector.h"

#include <optional>
#include <string>

#include "collector/time_field.h"
#include "logger/logger.h"

namespace collector {
namespace {

// The view names its table column relname; it is read as tablename.
constexpr const char* kUserTablesFullQuery =
    "SELECT COALESCE(schemaname, 'public') as schemaname, "
    "COALESCE(relname, 'unknown') as tablename, COALESCE(relid, 0) as relid, "
    "COALESCE(seq_scan, 0) as seq_scan, COALESCE(seq_tup_read, 0) as seq_tup_read, "
    "COALESCE(idx_scan, 0) as idx_scan, COALESCE(idx_tup_fetch, 0) as idx_tup_fetch, "
    "COALESCE(n_tup_ins, 0) as n_tup_ins, COALESCE(n_tup_upd, 0) as n_tup_upd, "
    "COALESCE(n_tup_del, 0) as n_tup_del, COALESCE(n_tup_hot_upd, 0) as n_tup_hot_upd, "
    "COALESCE(n_live_tup, 0) as n_live_tup, COALESCE(n_dead_tup, 0) as n_dead_tup, "
    "COALESCE(n_mod_since_analyze, 0) as n_mod_since_analyze, "
    "COALESCE(vacuum_count, 0) as vacuum_count, COALESCE(autovacuum_count, 0) as autovacuum_count, "
    "last_vacuum, last_autovacuum, COALESCE(analyze_count, 0) as analyze_count, "
    "COALESCE(autoanalyze_count, 0) as autoanalyze_count, last_analyze, last_autoanalyze "
    "FROM pg_stat_user_tables";

// information_schema.tables lists views as well as tables, so this count shows whether the view is
// there.
constexpr const char* kUserTablesExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_user_tables'";

// Leaves out six counters, which are looked up separately, and the four timestamps, so it still
// runs where those columns are absent.
constexpr const char* kUserTablesBasicQuery =
    "SELECT COALESCE(schemaname, 'public') as schemaname, "
    "COALESCE(relname, 'unknown') as tablename, COALESCE(relid, 0) as relid, "
    "COALESCE(seq_scan, 0) as seq_scan, COALESCE(seq_tup_read, 0) as seq_tup_read, "
    "COALESCE(idx_scan, 0) as idx_scan, COALESCE(idx_tup_fetch, 0) as idx_tup_fetch, "
    "COALESCE(n_tup_ins, 0) as n_tup_ins, COALESCE(n_tup_upd, 0) as n_tup_upd, "
    "COALESCE(n_tup_del, 0) as n_tup_del, COALESCE(n_live_tup, 0) as n_live_tup, "
    "COALESCE(n_dead_tup, 0) as n_dead_tup FROM pg_stat_user_tables";

// `column` comes only from the fixed list in scrapePgStatUserTablesCompatible; schema and table
// names travel as bound parameters.
velmora::Status getOptionalUserTableField(velmora::DB& db, const std::string& schema,
                                          const std::string& table, const char* column,
                                          int64_t& target) {
  // A column name cannot be a bound parameter, so it is joined into the text. With one query per
  // column, an absent column fails alone and does not take the others with it.
  std::string sql = std::string("SELECT COALESCE(") + column +
                    ", 0) FROM pg_stat_user_tables WHERE schemaname = $1 AND relname = $2 LIMIT 1";
  auto st = db.QueryRow(sql, {schema, table}, &target);
  // The caller keeps the row after a failure, so the counter must hold a defined value: a column
  // the server lacks reads as 0.
  if (!st.ok()) target = 0;
  return st;
}

// The key is built before the record is moved from. If two rows give the same key, the later one
// replaces the earlier.
void store(model::PgStatUserTablesCollection& c, model::PgStatUserTable r) {
  std::string key = r.GetTableKey();
  c.Tables.insert_or_assign(std::move(key), std::move(r));
}

// Returns an error only when the query itself fails, before anything is stored, so the fallback
// starts from an unchanged collection. Rows that fail later do not trigger the fallback.
velmora::Status scrapePgStatUserTablesFull(velmora::DB& db, model::PgStatUserTablesCollection& c) {
  LOG_DEBUG("Attempting full pg_stat_user_tables query");
  auto rows = db.Query(kUserTablesFullQuery);
  if (!rows.ok()) {
    LOG_DEBUG("Full query execution failed: {}", rows.error().message);
    return rows.error();
  }
  int count = 0;
  // A stream that breaks off part-way keeps the rows read so far.
  while (rows->Next()) {
    model::PgStatUserTable r = model::NewPgStatUserTable();
    // These four columns have no COALESCE in the query, so NULL must have somewhere to go;
    // parseTimeField then leaves the record's field alone.
    std::optional<std::string> last_vacuum, last_autovacuum, last_analyze, last_autoanalyze;
    // Values are matched by position: this list and the SELECT list must change together, or
    // counters of the same type swap places.
    auto st = rows->Scan(&r.SchemaName, &r.TableName, &r.RelID, &r.SeqScan, &r.SeqTupRead,
                         &r.IdxScan, &r.IdxTupFetch, &r.NTupIns, &r.NTupUpd, &r.NTupDel,
                         &r.NTupHotUpd, &r.NLiveTup, &r.NDeadTup, &r.NModSinceAnalyze,
                         &r.VacuumCount, &r.AutovacuumCount, &last_vacuum, &last_autovacuum,
                         &r.AnalyzeCount, &r.AutoanalyzeCount, &last_analyze, &last_autoanalyze);
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan row for table: {}", st.error().message);
      continue;
    }
    parseTimeField(last_vacuum, r.LastVacuum);
    parseTimeField(last_autovacuum, r.LastAutovacuum);
    parseTimeField(last_analyze, r.LastAnalyze);
    parseTimeField(last_autoanalyze, r.LastAutoanalyze);
    store(c, std::move(r));
    ++count;
  }
  LOG_DEBUG("Full query processed {} user tables successfully", count);
  rows->Close();
  return {};
}

// Takes the collection by value and hands it back on each path, so a failure here yields what has
// been gathered so far, not an error.
model::PgStatUserTablesCollection scrapePgStatUserTablesCompatible(
    velmora::DB& db, model::PgStatUserTablesCollection c) {
  LOG_DEBUG("Attempting compatible pg_stat_user_tables query");
  int64_t exists = 0;
  // A failed check is treated like a count of 0: the basic query is not tried.
  if (!db.QueryRow(kUserTablesExistsQuery, {}, &exists).ok() || exists == 0) {
    LOG_DEBUG("pg_stat_user_tables table does not exist, returning empty collection");
    return c;
  }
  auto rows = db.Query(kUserTablesBasicQuery);
  if (!rows.ok()) {
    LOG_DEBUG("Compatible query execution failed: {}", rows.error().message);
    return c;
  }
  int count = 0;
  while (rows->Next()) {
    model::PgStatUserTable r = model::NewPgStatUserTable();
    auto st =
        rows->Scan(&r.SchemaName, &r.TableName, &r.RelID, &r.SeqScan, &r.SeqTupRead, &r.IdxScan,
                   &r.IdxTupFetch, &r.NTupIns, &r.NTupUpd, &r.NTupDel, &r.NLiveTup, &r.NDeadTup);
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan basic row for table: {}", st.error().message);
      continue;
    }
    // Pairs each column with the field it fills. The pointers refer to this row's record, so the
    // lookups must finish before the record is moved into the collection.
    const std::pair<const char*, int64_t*> optional[] = {
        {"n_tup_hot_upd", &r.NTupHotUpd},   {"n_mod_since_analyze", &r.NModSinceAnalyze},
        {"vacuum_count", &r.VacuumCount},   {"autovacuum_count", &r.AutovacuumCount},
        {"analyze_count", &r.AnalyzeCount}, {"autoanalyze_count", &r.AutoanalyzeCount},
    };
    for (const auto& [column, target] : optional) {
      // These lookups run for each table: 100 tables cost 600 extra queries. The schema and table
      // names just scanned select the row, and a failure is logged without dropping it.
      auto fst = getOptionalUserTableField(db, r.SchemaName, r.TableName, column, *target);
      if (!fst.ok()) {
        LOG_DEBUG("Failed to get optional field {} for table {}.{}: {}", column, r.SchemaName,
                  r.TableName, fst.error().message);
      }
    }
    store(c, std::move(r));
    ++count;
  }
  LOG_DEBUG("Compatible query processed {} user tables successfully", count);
  rows->Close();
  return c;
}

}  // namespace

base::Result<model::PgStatUserTablesCollection> ScrapePgStatUserTables(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_user_tables collection");
  model::PgStatUserTablesCollection c = model::NewPgStatUserTablesCollection();
  auto st = scrapePgStatUserTablesFull(db, c);
  if (!st.ok()) {
    LOG_DEBUG("Full query failed, trying compatible query: {}", st.error().message);
    return scrapePgStatUserTablesCompatible(db, std::move(c));
  }
  LOG_DEBUG("Successfully collected pg_stat_user_tables data for {} tables", c.Tables.size());
  return c;
}

}  // namespace collector
