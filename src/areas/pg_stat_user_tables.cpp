/*
 * Collects access and maintenance statistics for each user table, using a full statement or a
 * shorter basic one. kScan bundles the column table, the queries and the callbacks for the shared
 * fallback scan; its last callback moves each finished record into a collection keyed by schema
 * and table name. kUserTablesArea then emits from the same kColumns, so the column table, its
 * Fallback marks and both select lists have to agree. Counters turn null into 0, while the four
 * last_* times are selected without COALESCE, so that a null can reach their optional fields as
 * "no time" instead of a false date.
 */
#include "areas/pg_stat_user_tables.h"

#include <string>
#include <vector>

#include "areas/declaration.h"
#include "areas/fallback.h"
#include "areas/time_field.h"
#include "logger/logger.h"

namespace areas {
namespace {

using R = PgStatUserTable;
using areas::Fallback;

// The full statement reads every row, in this order; the basic one the kBasic rows.
// clang-format off
constexpr areas::Row<R> kColumns[] = {
    {"schemaname", &R::SchemaName},
    {"tablename", &R::TableName},
    {"relid", &R::RelID},
    {"seq_scan", &R::SeqScan, "pg_stat_user_tables_seq_scan_total", "Number of sequential scans initiated on this table"},
    {"seq_tup_read", &R::SeqTupRead, "pg_stat_user_tables_seq_tup_read_total", "Number of live rows fetched by sequential scans"},
    {"idx_scan", &R::IdxScan, "pg_stat_user_tables_idx_scan_total", "Number of index scans initiated on this table"},
    {"idx_tup_fetch", &R::IdxTupFetch, "pg_stat_user_tables_idx_tup_fetch_total", "Number of live rows fetched by index scans"},
    {"n_tup_ins", &R::NTupIns, "pg_stat_user_tables_n_tup_ins_total", "Number of rows inserted"},
    {"n_tup_upd", &R::NTupUpd, "pg_stat_user_tables_n_tup_upd_total", "Number of rows updated"},
    {"n_tup_del", &R::NTupDel, "pg_stat_user_tables_n_tup_del_total", "Number of rows deleted"},
    {"n_tup_hot_upd", &R::NTupHotUpd, "pg_stat_user_tables_n_tup_hot_upd_total", "Number of rows HOT updated", Fallback::kAlone},
    {"n_live_tup", &R::NLiveTup, "pg_stat_user_tables_n_live_tup", "Estimated number of live rows"},
    {"n_dead_tup", &R::NDeadTup, "pg_stat_user_tables_n_dead_tup", "Estimated number of dead rows"},
    {"n_mod_since_analyze", &R::NModSinceAnalyze, "pg_stat_user_tables_n_mod_since_analyze", "Estimated number of rows modified since this table was last analyzed", Fallback::kAlone},
    {"vacuum_count", &R::VacuumCount, "pg_stat_user_tables_vacuum_count_total", "Number of times this table has been manually vacuumed", Fallback::kAlone},
    {"autovacuum_count", &R::AutovacuumCount, "pg_stat_user_tables_autovacuum_count_total", "Number of times this table has been vacuumed by the autovacuum daemon", Fallback::kAlone},
    {"last_vacuum", &R::LastVacuum, "pg_stat_user_tables_last_vacuum_time", "Last time at which this table was manually vacuumed", Fallback::kNone},
    {"last_autovacuum", &R::LastAutovacuum, "pg_stat_user_tables_last_autovacuum_time", "Last time at which this table was vacuumed by the autovacuum daemon", Fallback::kNone},
    {"analyze_count", &R::AnalyzeCount, "pg_stat_user_tables_analyze_count_total", "Number of times this table has been manually analyzed", Fallback::kAlone},
    {"autoanalyze_count", &R::AutoanalyzeCount, "pg_stat_user_tables_autoanalyze_count_total", "Number of times this table has been analyzed by the autovacuum daemon", Fallback::kAlone},
    {"last_analyze", &R::LastAnalyze, "pg_stat_user_tables_last_analyze_time", "Last time at which this table was manually analyzed", Fallback::kNone},
    {"last_autoanalyze", &R::LastAutoanalyze, "pg_stat_user_tables_last_autoanalyze_time", "Last time at which this table was analyzed by the autovacuum daemon", Fallback::kNone},
};
// clang-format on

// The view names its table column relname; it is read as tablename.
constexpr std::string_view kUserTablesFullQuery =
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

// COUNT(*) without GROUP BY gives one row in any case, so a missing view is answered with 0 and
// not with an empty result. information_schema.tables lists views as well as tables, but only
// those the current role has some access to, so a view closed to the role also counts as 0.
constexpr std::string_view kUserTablesExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_user_tables'";

// Holds the twelve columns whose kColumns rows carry no Fallback mark, in the same relative order;
// the ten marked kAlone or kNone are absent. Adding a column here means leaving its row unmarked,
// and dropping one means marking it, or the values no longer line up with the fields. As in the
// full statement, idx_scan is null in the view for a table without indexes and is read as 0, the
// same as for indexes that were never scanned.
constexpr std::string_view kUserTablesBasicQuery =
    "SELECT COALESCE(schemaname, 'public') as schemaname, "
    "COALESCE(relname, 'unknown') as tablename, COALESCE(relid, 0) as relid, "
    "COALESCE(seq_scan, 0) as seq_scan, COALESCE(seq_tup_read, 0) as seq_tup_read, "
    "COALESCE(idx_scan, 0) as idx_scan, COALESCE(idx_tup_fetch, 0) as idx_tup_fetch, "
    "COALESCE(n_tup_ins, 0) as n_tup_ins, COALESCE(n_tup_upd, 0) as n_tup_upd, "
    "COALESCE(n_tup_del, 0) as n_tup_del, COALESCE(n_live_tup, 0) as n_live_tup, "
    "COALESCE(n_dead_tup, 0) as n_dead_tup FROM pg_stat_user_tables";

// Schema and table names travel as bound parameters.
const areas::FallbackScan<R, PgStatUserTablesCollection> kScan{
    kColumns,
    "pg_stat_user_tables",
    "user tables",
    kUserTablesFullQuery,
    kUserTablesExistsQuery,
    kUserTablesBasicQuery,
    " WHERE schemaname = $1 AND relname = $2 LIMIT 1",
    "Failed to scan row for table",
    "Failed to scan basic row for table",
    [](const R& r) {
      // These fill $1 and $2 of the WHERE text above, so the schema has to come first. Swapped,
      // public.orders would be searched for as table "public" in schema "orders". The filter names
      // relname, not tablename, because a WHERE clause can't refer to a select list alias.
      return std::vector<std::string>{r.SchemaName, r.TableName};
    },
    [](const R& r, const char* column, const base::Error& e) {
      // The record is const here, so this callback can only report which column failed and for
      // which table; it can't put a value in its place.
      LOG_DEBUG("Failed to get optional field {} for table {}.{}: {}", column, r.SchemaName,
                r.TableName, e.message);
    },
    [](const R&, const char*, const base::Error& e) { logUnparsedTimeField(e); },
    nullptr,
    [](PgStatUserTablesCollection& c, R&& r) { c.Tables.Put(std::move(r)); },
};

}  // namespace

PgStatUserTablesCollection ScrapePgStatUserTables(velmora::DB& db,
                                                  PgStatUserTablesCollection storage) {
  LOG_DEBUG("Starting pg_stat_user_tables collection");
  // kScan is constant and shared by all calls, so what belongs to one scrape travels in the
  // collection. It is moved in, to reuse its storage, and comes back as the return value; the
  // caller must not count on the contents of the object it gave away.
  return areas::ScanWithFallback(
      kScan, db, std::move(storage), [](const PgStatUserTablesCollection& c) {
        // This counts distinct keys and not rows read: schema "a.b" with table "c" and schema "a"
        // with table "b.c" both make "a.b.c" and count once.
        LOG_DEBUG("Successfully collected pg_stat_user_tables data for {} tables", c.Tables.size());
      });
}

namespace {

using C = PgStatUserTablesCollection;

// Told before the samples go, so that the area's lines stay together.
void toldTables(const C& c, size_t samples) {
  // An empty collection is a normal outcome, for a database without user tables as well as for a
  // failed scrape, so it gets a line of its own and the sample count is not logged.
  if (c.Tables.empty()) {
    LOG_DEBUG("No user tables found in pg_stat_user_tables");
    return;
  }
  LOG_DEBUG("Exporting metrics for {} user tables", c.Tables.size());
  // The two numbers differ widely, since kColumns names 19 families: three tables can come to 57
  // samples.
  LOG_DEBUG("Successfully exported {} pg_stat_user_tables metrics for {} tables", samples,
            c.Tables.size());
}

// Both entries use the constants that kScan runs, so an edit to a query reaches the scan and this
// list together.
constexpr Statement kStatements[] = {
    {"full", kUserTablesFullQuery},
    {"basic", kUserTablesBasicQuery, true},
};

}  // namespace

// The record's own names, not the key: a name containing a dot would split wrongly.
const Declaration<C, R> kUserTablesArea{
    .area = {"user_tables", "Collecting pg_stat_user_tables metrics",
             "User tables metrics collection completed in {}", Scope::kEachDatabase},
    .read = Delivering<ScrapePgStatUserTables>,
    .rows = kColumns,
    .labels = {{{"schema", &R::SchemaName}, {"table", &R::TableName}}},
    .records = &detail::Rows<&C::Tables>,
    .sent = toldTables,
    .later = true,
    .statements = kStatements,
};

}  // namespace areas
