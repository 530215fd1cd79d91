/*
 * Takes a census of pg_stat_activity through separate statements that all write into one
 * PgStatActivity record. ScrapePgStatActivity sets the order: the state, database and user
 * breakdowns come first, and a failure there ends the scrape with what has been filled so far.
 * Wait events, long queries and the total follow, and turn their own failures into zeros. Since
 * each figure comes from its own statement, connections that open or close in between can keep the
 * breakdowns and the total from adding up.
 */
#include "collector/pg_stat_activity_collector.h"

#include <map>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace collector {

namespace {

// The line comment ends the first line, so the line break belongs to the statement.
constexpr std::string_view kByStateSQL =
    "SELECT COALESCE(state, 'unknown') AS state, COUNT(*) as count FROM pg_stat_activity WHERE "
    "pid != pg_backend_pid()  -- 排除当前连接\n"
    "GROUP BY state";
// Sessions without a database, such as background processes, have a NULL datname and are reported
// together as 'unknown'.
constexpr std::string_view kByDatabaseSQL =
    "SELECT COALESCE(datname, 'unknown') AS database_name, COUNT(*) as count FROM "
    "pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY datname";
constexpr std::string_view kByUserSQL =
    "SELECT COALESCE(usename, 'unknown') AS username, COUNT(*) as count FROM pg_stat_activity "
    "WHERE pid != pg_backend_pid() GROUP BY usename";
// Decides whether kWaitEventSQL can run, since naming an absent column would fail the whole
// statement.
constexpr std::string_view kWaitEventColumnSQL =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'pg_stat_activity' AND "
    "column_name = 'wait_event_type'";
// A NULL wait_event_type means that the backend is not waiting, so 'none' counts those sessions.
constexpr std::string_view kWaitEventSQL =
    "SELECT COALESCE(wait_event_type, 'none') AS wait_event_type, COUNT(*) as count FROM "
    "pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY wait_event_type";
// Only running statements count: one started 4 minutes ago is left out, one started 6 minutes ago
// is included, and a session idle for an hour is not.
constexpr std::string_view kLongRunningSQL =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() AND state = 'active' "
    "AND query_start < NOW() - INTERVAL '5 minute'";
// MIN over no rows is NULL, which COALESCE turns into 0, so an idle server still yields a number.
// If the oldest active query began 90 seconds ago, the result is 90.
constexpr std::string_view kOldestQuerySQL =
    "SELECT COALESCE( EXTRACT(EPOCH FROM (NOW() - MIN(query_start))), 0 ) FROM pg_stat_activity "
    "WHERE pid != pg_backend_pid() AND state = 'active' AND query_start IS NOT NULL";
constexpr std::string_view kTotalSQL =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid()";

// An empty result is recognised by this exact message text, so a change in the wording would make
// isNoRows answer false and the callers treat it as a failure.
constexpr std::string_view kNoRows = "sql: no rows in result set";

bool isNoRows(const base::Status& st) {
  return !st.ok() && st.error().message == kNoRows;
}

// Reads (name, count) rows into `into`; unreadable rows are skipped silently.
base::Status readCounts(velmora::DB& db, std::string_view sql,
                        std::map<std::string, int64_t>& into) {
  auto rows = db.Query(sql);
  if (!rows.ok()) return std::move(rows).error();
  while (rows->Next()) {
    std::string name;
    int64_t count = 0;
    if (!rows->Scan(&name, &count).ok()) continue;
    // Assigns instead of adding, so a repeated name keeps the count of its last row. Names already
    // in the map that the query does not return stay there.
    into[name] = count;
  }
  rows->Close();
  return {};
}

}  // namespace

base::Status collectConnectionsByState(velmora::DB& db, model::PgStatActivity& stats) {
  LOG_DEBUG("Collecting connections by state");
  auto rows = db.Query(kByStateSQL);
  if (!rows.ok()) return std::move(rows).error();
  int64_t read = 0;
  while (rows->Next()) {
    std::string state;
    int64_t count = 0;
    if (!rows->Scan(&state, &count).ok()) continue;
    ++read;
    if (state == "idle") {
      stats.IdleConnections = count;
    } else if (state == "active") {
      stats.ActiveConnections = count;
    } else if (state == "waiting") {
      stats.WaitingConnections = count;
    } else if (state == "idle in transaction") {
      stats.IdleInTransactionConnections = count;
    } else {
      // Several states can end up here, so this branch adds: 'unknown' with 4 and 'disabled' with
      // 1 give 5. The named states get one row each from GROUP BY and can be assigned. The sum
      // builds on what the record already holds, so a second call on the same record would count
      // these sessions twice.
      stats.OtherConnections += count;
    }
  }
  rows->Close();
  LOG_DEBUG("Collected {} connection states", read);
  return {};
}

base::Status collectConnectionsByDatabase(velmora::DB& db, model::PgStatActivity& stats) {
  LOG_DEBUG("Collecting connections by database");
  if (auto st = readCounts(db, kByDatabaseSQL, stats.ConnectionsByDatabase); !st.ok()) return st;
  LOG_DEBUG("Collected connections for {} databases", stats.ConnectionsByDatabase.size());
  return {};
}

base::Status collectConnectionsByUser(velmora::DB& db, model::PgStatActivity& stats) {
  LOG_DEBUG("Collecting connections by user");
  if (auto st = readCounts(db, kByUserSQL, stats.ConnectionsByUser); !st.ok()) return st;
  LOG_DEBUG("Collected connections for {} users", stats.ConnectionsByUser.size());
  return {};
}

base::Status collectWaitEventStats(velmora::DB& db, model::PgStatActivity& stats) {
  LOG_DEBUG("Collecting wait event statistics");
  int64_t columns = 0;
  // A probe that fails is handled like an absent column: the step is skipped and the map gets a
  // 'none' entry of 0.
  if (!db.QueryRow(kWaitEventColumnSQL, {}, &columns).ok() || columns == 0) {
    LOG_DEBUG("wait_event_type column does not exist, skipping wait event stats");
    stats.WaitEventStats["none"] = 0;
    return {};
  }
  if (auto st = readCounts(db, kWaitEventSQL, stats.WaitEventStats); !st.ok()) {
    LOG_DEBUG("Wait event query failed: {}", st.error().message);
    stats.WaitEventStats["none"] = 0;
    return {};
  }
  LOG_DEBUG("Collected {} wait event types", stats.WaitEventStats.size());
  return {};
}

base::Status collectLongRunningQueries(velmora::DB& db, model::PgStatActivity& stats) {
  LOG_DEBUG("Collecting long running queries statistics");
  // An empty result passes as success and does not reset the field, while any other error sets it
  // to 0. The two queries are independent, so a failure of the first does not stop the second.
  if (auto st = db.QueryRow(kLongRunningSQL, {}, &stats.LongRunningQueries);
      !st.ok() && !isNoRows(st)) {
    LOG_DEBUG("Long running queries count failed: {}", st.error().message);
    stats.LongRunningQueries = 0;
  }
  if (auto st = db.QueryRow(kOldestQuerySQL, {}, &stats.OldestQueryDuration);
      !st.ok() && !isNoRows(st)) {
    LOG_DEBUG("Oldest query duration failed: {}", st.error().message);
    stats.OldestQueryDuration = 0;
  }
  LOG_DEBUG("Long running queries: {}, oldest query duration: {:.2f} seconds",
            stats.LongRunningQueries, stats.OldestQueryDuration);
  return {};
}

base::Status collectTotalConnections(velmora::DB& db, model::PgStatActivity& stats) {
  LOG_DEBUG("Collecting total connections count");
  // The early return only skips the success message below; the status is OK on both paths.
  if (auto st = db.QueryRow(kTotalSQL, {}, &stats.TotalConnections); !st.ok() && !isNoRows(st)) {
    LOG_DEBUG("Total connections count failed: {}", st.error().message);
    stats.TotalConnections = 0;
    return {};
  }
  LOG_DEBUG("Total connections: {}", stats.TotalConnections);
  return {};
}

std::pair<model::PgStatActivity, base::Status> ScrapePgStatActivity(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_activity collection");
  auto stats = model::NewPgStatActivity();

  // If the database step fails, for example, the state counts are returned with the error, while
  // the user, wait event, long query and total fields keep their initial values.
  if (auto st = collectConnectionsByState(db, stats); !st.ok()) {
    LOG_DEBUG("Failed to collect connections by state: {}", st.error().message);
    return {std::move(stats), st};
  }
  if (auto st = collectConnectionsByDatabase(db, stats); !st.ok()) {
    LOG_DEBUG("Failed to collect connections by database: {}", st.error().message);
    return {std::move(stats), st};
  }
  if (auto st = collectConnectionsByUser(db, stats); !st.ok()) {
    LOG_DEBUG("Failed to collect connections by user: {}", st.error().message);
    return {std::move(stats), st};
  }
  (void)collectWaitEventStats(db, stats);
  (void)collectLongRunningQueries(db, stats);
  (void)collectTotalConnections(db, stats);

  LOG_DEBUG(
      "Successfully collected activity stats: total={}, active={}, idle={}, databases={}, "
      "users={}, long_queries={}",
      stats.TotalConnections, stats.ActiveConnections, stats.IdleConnections,
      stats.ConnectionsByDatabase.size(), stats.ConnectionsByUser.size(), stats.LongRunningQueries);
  return {std::move(stats), base::Status()};
}

}  // namespace collector
