/*
 * Fills a collection, keyed by database name, from the rows of pg_stat_database. The full
 * statement is tried first, and only if it cannot be started does the compatible path run. That
 * path reads the twelve basic columns in one query and then fetches four more counters with a
 * query per database and column. Rows that cannot be scanned and fields that cannot be read are
 * logged and passed over, so the caller receives a collection, possibly an empty one.
 */
#include "collector/pg_stat_database_collector.h"

#include <optional>
#include <string>

#include "collector/time_field.h"
#include "logger/logger.h"

namespace collector {
namespace {

// Besides the templates, the filter drops the row with a NULL datname, under which the server
// keeps statistics for shared objects.
constexpr const char* kDatabaseFullQuery =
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

constexpr const char* kDatabaseExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_database'";

// Lists the same twelve columns, in the same order, as the start of kDatabaseFullQuery, so
// basicDests fits both. The other five are left out, so a server that lacks one of them can still
// answer.
constexpr const char* kDatabaseBasicQuery =
    "SELECT COALESCE(datid, 0) as datid, COALESCE(datname, 'unknown') as datname, "
    "COALESCE(numbackends, 0) as numbackends, COALESCE(xact_commit, 0) as xact_commit, "
    "COALESCE(xact_rollback, 0) as xact_rollback, COALESCE(blks_read, 0) as blks_read, "
    "COALESCE(blks_hit, 0) as blks_hit, COALESCE(tup_returned, 0) as tup_returned, "
    "COALESCE(tup_fetched, 0) as tup_fetched, COALESCE(tup_inserted, 0) as tup_inserted, "
    "COALESCE(tup_updated, 0) as tup_updated, COALESCE(tup_deleted, 0) as tup_deleted "
    "FROM pg_stat_database "
    "WHERE datname IS NOT NULL AND datname NOT IN ('template0', 'template1')";

// The twelve leading columns, shared by both statements.
std::vector<velmora::ScanDest> basicDests(model::PgStatDatabase& r) {
  // The list holds pointers into r, so it may be used only while that record is alive and has not
  // been moved from.
  return {&r.DatID,        &r.DatName,     &r.NumBackends, &r.XactCommit,
          &r.XactRollback, &r.BlksRead,    &r.BlksHit,     &r.TupReturned,
          &r.TupFetched,   &r.TupInserted, &r.TupUpdated,  &r.TupDeleted};
}

// `column` comes only from the fixed list in scrapePgStatDatabaseCompatible; the database name
// travels as a bound parameter.
velmora::Status getOptionalDatabaseField(velmora::DB& db, const std::string& dbname,
                                         const char* column, int64_t& target) {
  std::string sql = std::string("SELECT COALESCE(") + column +
                    ", 0) FROM pg_stat_database WHERE datname = $1 LIMIT 1";
  auto st = db.QueryRow(sql, {dbname}, &target);
  // A failed read ends as 0, the same value COALESCE gives for a NULL counter; only the returned
  // status tells them apart.
  if (!st.ok()) target = 0;
  return st;
}

// Reports failure only when the statement itself cannot be run. After that it succeeds even if no
// row was readable, and the caller then does not fall back.
velmora::Status scrapePgStatDatabaseFull(velmora::DB& db, model::PgStatDatabaseCollection& c) {
  LOG_DEBUG("Attempting full pg_stat_database query");
  auto rows = db.Query(kDatabaseFullQuery);
  if (!rows.ok()) {
    LOG_DEBUG("Full query execution failed: {}", rows.error().message);
    return rows.error();
  }
  int count = 0;
  // A stream that breaks off part-way keeps the rows read so far.
  while (rows->Next()) {
    // A fresh record for each row keeps values of a previous or half-scanned row from leaking into
    // the next.
    model::PgStatDatabase r = model::NewPgStatDatabase();
    std::optional<std::string> stats_reset;
    auto dests = basicDests(r);
    // The extra destinations must follow the basic ones in select-list order: 12 + 5 = 17 columns.
    dests.insert(dests.end(),
                 {&r.Conflicts, &r.TempFiles, &r.TempBytes, &r.Deadlocks, &stats_reset});
    auto st = rows->ScanInto(dests);
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan database statistics row: {}", st.error().message);
      continue;
    }
    // A reset time that is absent or cannot be parsed costs only StatsReset; the record is still
    // stored.
    if (stats_reset && !stats_reset->empty()) {
      auto t = ParseRFC3339(*stats_reset);
      if (t.ok()) {
        r.StatsReset = *t;
      } else {
        LOG_DEBUG("Failed to parse stats_reset time for database {}: {}", r.DatName,
                  t.error().message);
      }
    }
    LOG_DEBUG("Database {}: backends={}, commits={}, rollbacks={}", r.DatName, r.NumBackends,
              r.XactCommit, r.XactRollback);
    // The key is a separate copy because the next line moves r, and its name with it, into the
    // map. A repeated name would replace the earlier record, yet still raise the count.
    std::string key = r.DatName;
    c.Databases.insert_or_assign(std::move(key), std::move(r));
    ++count;
  }
  LOG_DEBUG("Full query processed {} databases successfully", count);
  rows->Close();
  return {};
}

model::PgStatDatabaseCollection scrapePgStatDatabaseCompatible(velmora::DB& db,
                                                               model::PgStatDatabaseCollection c) {
  LOG_DEBUG("Attempting compatible pg_stat_database query");
  int64_t exists = 0;
  // A probe that fails is treated like an absent view, and the collection is returned as it was
  // passed in.
  if (!db.QueryRow(kDatabaseExistsQuery, {}, &exists).ok() || exists == 0) {
    LOG_DEBUG("pg_stat_database table does not exist, returning empty collection");
    return c;
  }
  auto rows = db.Query(kDatabaseBasicQuery);
  if (!rows.ok()) {
    LOG_DEBUG("Compatible query execution failed: {}", rows.error().message);
    return c;
  }
  int count = 0;
  while (rows->Next()) {
    model::PgStatDatabase r = model::NewPgStatDatabase();
    auto st = rows->ScanInto(basicDests(r));
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan basic database statistics row: {}", st.error().message);
      continue;
    }
    const std::pair<const char*, int64_t*> optional[] = {
        {"conflicts", &r.Conflicts},
        {"temp_files", &r.TempFiles},
        {"temp_bytes", &r.TempBytes},
        {"deadlocks", &r.Deadlocks},
    };
    // These queries are sent while `rows` is still open, so db has to accept a statement during an
    // unfinished read. Three databases cost 3 * 4 = 12 extra queries. A counter that fails becomes
    // 0 and the others are still tried.
    for (const auto& [column, target] : optional) {
      auto fst = getOptionalDatabaseField(db, r.DatName, column, *target);
      if (!fst.ok()) {
        LOG_DEBUG("Failed to get optional field {} for database {}: {}", column, r.DatName,
                  fst.error().message);
      }
    }
    std::string key = r.DatName;
    c.Databases.insert_or_assign(std::move(key), std::move(r));
    ++count;
  }
  LOG_DEBUG("Compatible query processed {} databases successfully", count);
  rows->Close();
  return c;
}

}  // namespace

base::Result<model::PgStatDatabaseCollection> ScrapePgStatDatabase(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_database collection");
  model::PgStatDatabaseCollection c = model::NewPgStatDatabaseCollection();
  auto st = scrapePgStatDatabaseFull(db, c);
  if (!st.ok()) {
    LOG_DEBUG("Full query failed, trying compatible query: {}", st.error().message);
    // c is still empty here, because the full path can fail only before its first row.
    return scrapePgStatDatabaseCompatible(db, std::move(c));
  }
  LOG_DEBUG("Successfully collected pg_stat_database data for {} databases", c.Databases.size());
  return c;
}

}  // namespace collector
