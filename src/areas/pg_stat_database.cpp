/*
 * Reads one row of counters per database from pg_stat_database and gathers the rows in a
 * collection keyed by database name. The column table drives both ends: it binds the select list
 * to the record's fields, and it names the metric families that the area declaration emits. kScan
 * joins that table to the full, existence and basic statements and to the callbacks that log and
 * store a row, and ScanWithFallback runs it. Columns are matched by position, so a select list and
 * the table have to change together.
 */
#include "areas/pg_stat_database.h"

#include <string>
#include <vector>

#include "areas/declaration.h"
#include "areas/fallback.h"
#include "logger/logger.h"

namespace areas {
namespace {

using R = PgStatDatabase;
using areas::Fallback;

// The full statement reads every row, in this order; the basic one the kBasic rows.
// clang-format off
constexpr areas::Row<R> kColumns[] = {
    {"datid", &R::DatID},
    {"datname", &R::DatName},
    {"numbackends", &R::NumBackends, "pg_stat_database_numbackends", "Number of backends currently connected to this database"},
    {"xact_commit", &R::XactCommit, "pg_stat_database_xact_commit_total", "Number of transactions in this database that have been committed"},
    {"xact_rollback", &R::XactRollback, "pg_stat_database_xact_rollback_total", "Number of transactions in this database that have been rolled back"},
    {"blks_read", &R::BlksRead, "pg_stat_database_blks_read_total", "Number of disk blocks read in this database"},
    {"blks_hit", &R::BlksHit, "pg_stat_database_blks_hit_total", "Number of times disk blocks were found already in the buffer cache"},
    {"tup_returned", &R::TupReturned, "pg_stat_database_tup_returned_total", "Number of rows returned by queries in this database"},
    {"tup_fetched", &R::TupFetched, "pg_stat_database_tup_fetched_total", "Number of rows fetched by queries in this database"},
    {"tup_inserted", &R::TupInserted, "pg_stat_database_tup_inserted_total", "Number of rows inserted by queries in this database"},
    {"tup_updated", &R::TupUpdated, "pg_stat_database_tup_updated_total", "Number of rows updated by queries in this database"},
    {"tup_deleted", &R::TupDeleted, "pg_stat_database_tup_deleted_total", "Number of rows deleted by queries in this database"},
    {"conflicts", &R::Conflicts, "pg_stat_database_conflicts_total", "Number of queries canceled due to conflicts with recovery in this database", Fallback::kAlone},
    {"temp_files", &R::TempFiles, "pg_stat_database_temp_files_total", "Number of temporary files created by queries in this database", Fallback::kAlone},
    {"temp_bytes", &R::TempBytes, "pg_stat_database_temp_bytes_total", "Total amount of data written to temporary files by queries in this database", Fallback::kAlone},
    {"deadlocks", &R::Deadlocks, "pg_stat_database_deadlocks_total", "Number of deadlocks detected in this database", Fallback::kAlone},
    {"stats_reset", &R::StatsReset, "pg_stat_database_stats_reset_time", "Time at which these statistics were last reset for this database", Fallback::kNone},
};
// clang-format on

constexpr std::string_view kDatabaseFullQuery =
    "SELECT COALESCE(datid, 0) as datid, COALESCE(datname, 'unknown') as datname, "
    "COALESCE(numbackends, 0) as numbackends, COALESCE(xact_commit, 0) as xact_commit, "
    "COALESCE(xact_rollback, 0) as xact_rollback, COALESCE(blks_read, 0) as blks_read, "
    "COALESCE(blks_hit, 0) as blks_hit, COALESCE(tup_returned, 0) as tup_returned, "
    "COALESCE(tup_fetched, 0) as tup_fetched, COALESCE(tup_inserted, 0) as tup_inserted, "
    "COALESCE(tup_updated, 0) as tup_updated, COALESCE(tup_deleted, 0) as tup_deleted, "
    "COALESCE(conflicts, 0) as conflicts, COALESCE(temp_files, 0) as temp_files, "
    "COALESCE(temp_bytes, 0) as temp_bytes, COALESCE(deadlocks, 0) as deadlocks, "
    "stats_reset FROM pg_stat_database "
    "WHERE datname IS NOT NULL AND datname NOT IN ('template0', 'template1')";

// COUNT(*) yields one row even when nothing matches, so a missing view arrives as 0 and not as an
// empty result.
constexpr std::string_view kDatabaseExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_database'";

// Holds the twelve columns that carry no Fallback mark in kColumns, datid to tup_deleted, in the
// same order. conflicts, temp_files, temp_bytes, deadlocks and stats_reset are left out, so
// trouble with one of them cannot fail this statement. The WHERE clause equals the full
// statement's, which keeps the set of databases the same on either path.
constexpr std::string_view kDatabaseBasicQuery =
    "SELECT COALESCE(datid, 0) as datid, COALESCE(datname, 'unknown') as datname, "
    "COALESCE(numbackends, 0) as numbackends, COALESCE(xact_commit, 0) as xact_commit, "
    "COALESCE(xact_rollback, 0) as xact_rollback, COALESCE(blks_read, 0) as blks_read, "
    "COALESCE(blks_hit, 0) as blks_hit, COALESCE(tup_returned, 0) as tup_returned, "
    "COALESCE(tup_fetched, 0) as tup_fetched, COALESCE(tup_inserted, 0) as tup_inserted, "
    "COALESCE(tup_updated, 0) as tup_updated, COALESCE(tup_deleted, 0) as tup_deleted "
    "FROM pg_stat_database "
    "WHERE datname IS NOT NULL AND datname NOT IN ('template0', 'template1')";

// The database name travels as a bound parameter.
const areas::FallbackScan<R, PgStatDatabaseCollection> kScan{
    kColumns,
    "pg_stat_database",
    "databases",
    kDatabaseFullQuery,
    kDatabaseExistsQuery,
    kDatabaseBasicQuery,
    " WHERE datname = $1 LIMIT 1",
    "Failed to scan database statistics row",
    "Failed to scan basic database statistics row",
    [](const R& r) { return std::vector<std::string>{r.DatName}; },
    [](const R& r, const char* column, const base::Error& e) {
      // The record is const here: a failed optional field is logged under its column name, and
      // this callback neither drops the database nor changes its other counters.
      LOG_DEBUG("Failed to get optional field {} for database {}: {}", column, r.DatName,
                e.message);
    },
    [](const R& r, const char*, const base::Error& e) {
      // The message spells out stats_reset, so the column argument stays unnamed; a second time
      // column in kColumns would need it.
      LOG_DEBUG("Failed to parse stats_reset time for database {}: {}", r.DatName, e.message);
    },
    [](const R& r) {
      // All three values are in the full and the basic statement alike, so this line is meaningful
      // whichever one supplied the row.
      LOG_DEBUG("Database {}: backends={}, commits={}, rollbacks={}", r.DatName, r.NumBackends,
                r.XactCommit, r.XactRollback);
    },
    [](PgStatDatabaseCollection& c, R&& r) {
      // The name is copied, not moved out of the record, because DatName is read again later as
      // the database label.
      std::string key = r.DatName;
      // The key is a separate string, so moving the record in the same call cannot empty it.
      c.Databases.insert_or_assign(std::move(key), std::move(r));
    },
};

}  // namespace

// Every choice about statements and failures sits in kScan; this function adds only the opening
// message and the closing one.
PgStatDatabaseCollection ScrapePgStatDatabase(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_database collection");
  return areas::ScanWithFallback(kScan, db, {}, [](const PgStatDatabaseCollection& c) {
    // Counts distinct names, not rows: two rows named "app" would show as 1.
    LOG_DEBUG("Successfully collected pg_stat_database data for {} databases", c.Databases.size());
  });
}

namespace {

using C = PgStatDatabaseCollection;

// Shares its strings with kScan, so an edited query reaches the scrape and the declaration
// together. The existence probe is not listed.
constexpr Statement kStatements[] = {
    {"full", kDatabaseFullQuery},
    {"basic", kDatabaseBasicQuery, true},
};

}  // namespace

// The label value comes from each record's DatName, not from the map key. datid and datname have
// no family in kColumns, so they yield no metric of their own.
const Declaration<C, R> kDatabaseArea{
    .area = {"database", "Collecting pg_stat_database metrics",
             "Database metrics collection completed in {}"},
    .read = Delivering<ScrapePgStatDatabase>,
    .rows = kColumns,
    .labels = {{{"database", &R::DatName}}},
    .records = &detail::Rows<&C::Databases>,
    .statements = kStatements,
};

}  // namespace areas
