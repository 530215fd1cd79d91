/*
 * Counts the sessions in pg_stat_activity by state, database, user and wait event, adds the
 * long-running queries and a total, and publishes them as gauges. ScrapePgStatActivity reads the
 * server version once to decide which sessions count, and sqlFor writes that decision into each
 * counting statement. The state, database and user counts are required: the first failure among
 * them ends the scrape, and readActivity then sends nothing. Wait events, long-running queries and
 * the total come afterwards and fall back to zeros without failing the area.
 */
#include "areas/pg_stat_activity.h"

#include <map>
#include <string>
#include <string_view>

#include "areas/declaration.h"
#include "areas/name_counts.h"
#include "logger/logger.h"

namespace areas {

namespace {

// The line comment ends the first line, so the line break belongs to the statement.
constexpr std::string_view kByStateSQL =
    "SELECT COALESCE(state, 'unknown') AS state, COUNT(*) as count FROM pg_stat_activity WHERE "
    "pid != pg_backend_pid()  -- 排除当前连接\n"
    "GROUP BY state";
// Sessions attached to no database have a NULL datname and are counted together as 'unknown'.
constexpr std::string_view kByDatabaseSQL =
    "SELECT COALESCE(datname, 'unknown') AS database_name, COUNT(*) as count FROM "
    "pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY datname";
// As with databases, processes without a user are counted under 'unknown'.
constexpr std::string_view kByUserSQL =
    "SELECT COALESCE(usename, 'unknown') AS username, COUNT(*) as count FROM pg_stat_activity "
    "WHERE pid != pg_backend_pid() GROUP BY usename";
// Asks about the catalog, not about sessions, so it has no pid condition and does not go through
// sqlFor. A count of 0 means the column is absent and the next statement would fail.
constexpr std::string_view kWaitEventColumnSQL =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'pg_stat_activity' AND "
    "column_name = 'wait_event_type'";
// A NULL wait_event_type means the session is not waiting; those sessions are counted as 'none'.
constexpr std::string_view kWaitEventSQL =
    "SELECT COALESCE(wait_event_type, 'none') AS wait_event_type, COUNT(*) as count FROM "
    "pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY wait_event_type";
// The comparison is strict and needs a start time: an active query begun 4 minutes 59 seconds ago
// is not counted, nor is a row whose query_start is NULL.
constexpr std::string_view kLongRunningSQL =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() AND state = 'active' "
    "AND query_start < NOW() - INTERVAL '5 minute'";
// The earliest start gives the longest run: queries begun 20 and 90 seconds ago yield 90. With no
// active query MIN is NULL, and COALESCE turns that into 0, so a row comes back either way.
constexpr std::string_view kOldestQuerySQL =
    "SELECT COALESCE( EXTRACT(EPOCH FROM (NOW() - MIN(query_start))), 0 ) FROM pg_stat_activity "
    "WHERE pid != pg_backend_pid() AND state = 'active' AND query_start IS NOT NULL";
constexpr std::string_view kTotalSQL =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid()";

// Every statement leaves out the exporter's own connection by this condition; on stock
// PostgreSQL it also leaves out everything but client sessions.
constexpr std::string_view kNotOwn = "pid != pg_backend_pid()";

// Narrows a statement to client sessions when `counted` asks for it, by inserting the extra
// condition directly after kNotOwn. For example, "WHERE pid != pg_backend_pid() GROUP BY datname"
// becomes "WHERE pid != pg_backend_pid() AND", the condition, then "GROUP BY datname". With
// kEveryRow the text is returned unchanged.
std::string sqlFor(std::string_view sql, areas::Counted counted) {
  std::string out(sql);
  if (counted == areas::Counted::kEveryRow) return out;
  // Relies on each statement spelling the condition exactly as kNotOwn does; a different spacing
  // would not be found, and the statement would go out without the extra condition.
  const size_t at = out.find(kNotOwn);
  if (at != std::string::npos) {
    // Inserted here and not appended, because GROUP BY or further conditions may follow. In
    // kByStateSQL a line comment follows as well, and text placed after its marker would be
    // ignored by the server.
    out.insert(at + kNotOwn.size(), std::string(" AND ") + std::string(areas::kClientSessionsOnly));
  }
  return out;
}

// One value of a statement into `into`; a failure (no row is none) logs `failed`, leaves 0 and
// gives false.
template <class T>
bool readOrZero(velmora::DB& db, std::string_view sql, T& into, const char* failed) {
  // A missing row counts as success and leaves `into` as it was, so the caller should pass a field
  // that already holds its default.
  if (auto st = db.QueryRow(sql, {}, &into); !st.ok() && !velmora::IsNoRows(st.error())) {
    LOG_DEBUG("{}: {}", failed, st.error().message);
    // Overwrites whatever a failed read may have left, so the gauge shows 0 and not a partial
    // value.
    into = T{};
    return false;
  }
  return true;
}

// Reads (name, count) rows into `into`; unreadable rows are skipped silently.
base::Status readCounts(velmora::DB& db, std::string_view sql,
                        std::map<std::string, int64_t>& into) {
  // Assigns instead of adding, so of two rows with the same name the later one stays. That can
  // happen if a user is really called "unknown" while other sessions have no user.
  return areas::ReadNameCounts(db, sql,
                               [&](std::string&& name, int64_t count) { into[name] = count; });
}

// A count of connections per name, read into a map of the record; in this order, after the states.
struct PerName {
  const char* by;  // "Collecting connections by database"
  std::string_view sql;
  std::map<std::string, int64_t> PgStatActivity::*into;
  const char* names;  // "Collected connections for 3 databases"
};

// The order decides what is read: if the database count fails, the user count is not attempted.
constexpr PerName kPerName[] = {
    {"database", kByDatabaseSQL, &PgStatActivity::ConnectionsByDatabase, "databases"},
    {"user", kByUserSQL, &PgStatActivity::ConnectionsByUser, "users"},
};

base::Status collectConnectionsBy(velmora::DB& db, const PerName& p, PgStatActivity& stats,
                                  areas::Counted counted) {
  LOG_DEBUG("Collecting connections by {}", p.by);
  // sqlFor returns a temporary string that readCounts sees through a view; it lives long enough
  // for this call, but the view must not be kept beyond it.
  if (auto st = readCounts(db, sqlFor(p.sql, counted), stats.*p.into); !st.ok()) return st;
  LOG_DEBUG("Collected connections for {} {}", (stats.*p.into).size(), p.names);
  return {};
}

}  // namespace

// Spreads the state rows over one field per known state and gathers the others in
// OtherConnections. Example: idle 4, active 2, "idle in transaction (aborted)" 1 and unknown 3
// give IdleConnections 4, ActiveConnections 2 and OtherConnections 4. A state without a row keeps
// the field's earlier value, so the record should be new.
base::Status collectConnectionsByState(velmora::DB& db, PgStatActivity& stats,
                                       areas::Counted counted) {
  LOG_DEBUG("Collecting connections by state");
  // Counts rows, not fields, so each state gathered under OtherConnections still counts in the log
  // line.
  int64_t read = 0;
  auto st = areas::ReadNameCounts(db, sqlFor(kByStateSQL, counted),
                                  [&](std::string&& state, int64_t count) {
                                    ++read;
                                    // Plain assignment is enough for the named states, since the
                                    // grouping yields at most one row for each.
                                    if (state == "idle") {
                                      stats.IdleConnections = count;
                                    } else if (state == "active") {
                                      stats.ActiveConnections = count;
                                    } else if (state == "waiting") {
                                      stats.WaitingConnections = count;
                                    } else if (state == "idle in transaction") {
                                      stats.IdleInTransactionConnections = count;
                                    } else {
                                      // Several states can land here, so their counts are added;
                                      // assigning would keep only the last one.
                                      stats.OtherConnections += count;
                                    }
                                  });
  // Fields set before the failure stay set, so the record should not be used when this returns an
  // error.
  if (!st.ok()) return st;
  LOG_DEBUG("Collected {} connection states", read);
  return {};
}

// Returns ok on every path. Where the counts cannot be had, it stores a zero under "none", so that
// the wait event family still has a sample.
base::Status collectWaitEventStats(velmora::DB& db, PgStatActivity& stats, areas::Counted counted) {
  LOG_DEBUG("Collecting wait event statistics");
  int64_t columns = 0;
  auto probe = db.QueryRow(kWaitEventColumnSQL, {}, &columns);
  // A lost connection is told apart from a missing column just for the log line; both store the
  // same zero.
  if (!probe.ok() && db.IsConnectionFailure(probe.error())) {
    // Nothing is known of the column: it is not called missing.
    LOG_DEBUG("Wait event query failed: {}", probe.error().message);
    stats.WaitEventStats["none"] = 0;
    return {};
  }
  if (!probe.ok() || columns == 0) {
    LOG_DEBUG("wait_event_type column does not exist, skipping wait event stats");
    stats.WaitEventStats["none"] = 0;
    return {};
  }
  // Runs after the probe because the statement names wait_event_type, and a server without that
  // column would reject it.
  if (auto st = readCounts(db, sqlFor(kWaitEventSQL, counted), stats.WaitEventStats); !st.ok()) {
    LOG_DEBUG("Wait event query failed: {}", st.error().message);
    stats.WaitEventStats["none"] = 0;
    return {};
  }
  LOG_DEBUG("Collected {} wait event types", stats.WaitEventStats.size());
  return {};
}

// Reads two independent values: if the count fails, the age of the oldest query is still asked
// for. Their results are dropped because readOrZero has already logged the failure and reset the
// field, so this function has no error to pass on.
base::Status collectLongRunningQueries(velmora::DB& db, PgStatActivity& stats,
                                       areas::Counted counted) {
  LOG_DEBUG("Collecting long running queries statistics");
  (void)readOrZero(db, sqlFor(kLongRunningSQL, counted), stats.LongRunningQueries,
                   "Long running queries count failed");
  (void)readOrZero(db, sqlFor(kOldestQuerySQL, counted), stats.OldestQueryDuration,
                   "Oldest query duration failed");
  LOG_DEBUG("Long running queries: {}, oldest query duration: {:.2f} seconds",
            stats.LongRunningQueries, stats.OldestQueryDuration);
  return {};
}

// Also returns ok on failure. The false from readOrZero just suppresses the line below, which
// would otherwise log the fallback 0 as a count.
base::Status collectTotalConnections(velmora::DB& db, PgStatActivity& stats,
                                     areas::Counted counted) {
  LOG_DEBUG("Collecting total connections count");
  if (!readOrZero(db, sqlFor(kTotalSQL, counted), stats.TotalConnections,
                  "Total connections count failed")) {
    return {};
  }
  LOG_DEBUG("Total connections: {}", stats.TotalConnections);
  return {};
}

// Gives a complete record with an ok status, or a partly filled one with the first error of the
// required steps. Callers must check the status before using the numbers.
std::pair<PgStatActivity, base::Status> ScrapePgStatActivity(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_activity collection");
  auto stats = PgStatActivity{};
  // Decided once and passed to each collector, so that the total and the breakdowns apply the same
  // rule about which sessions count. The statements still run one after another, so sessions that
  // come or go in between can make the sums differ slightly.
  const areas::Counted counted = areas::CountedOn(areas::ReadServerVersion(db));

  if (auto st = collectConnectionsByState(db, stats, counted); !st.ok()) {
    LOG_DEBUG("Failed to collect connections by state: {}", st.error().message);
    return {std::move(stats), st};
  }
  // Stops at the first failure, which also skips wait events, long-running queries and the total.
  for (const PerName& p : kPerName) {
    if (auto st = collectConnectionsBy(db, p, stats, counted); !st.ok()) {
      LOG_DEBUG("Failed to collect connections by {}: {}", p.by, st.error().message);
      return {std::move(stats), st};
    }
  }
  (void)collectWaitEventStats(db, stats, counted);
  (void)collectLongRunningQueries(db, stats, counted);
  (void)collectTotalConnections(db, stats, counted);

  LOG_DEBUG(
      "Successfully collected activity stats: total={}, active={}, idle={}, databases={}, "
      "users={}, long_queries={}",
      stats.TotalConnections, stats.ActiveConnections, stats.IdleConnections,
      stats.ConnectionsByDatabase.size(), stats.ConnectionsByUser.size(), stats.LongRunningQueries);
  // Ok even if one of the last three steps fell back to zeros; those failures appear in the debug
  // log only.
  return {std::move(stats), base::Status()};
}

namespace {

using S = PgStatActivity;

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::Value<&S::ActiveConnections>, .family = "pg_stat_activity_connections_active", .help = "Number of active connections from pg_stat_activity"},
    {.value = areas::Value<&S::IdleConnections>, .family = "pg_stat_activity_connections_idle", .help = "Number of idle connections from pg_stat_activity"},
    {.value = areas::Value<&S::IdleInTransactionConnections>, .family = "pg_stat_activity_connections_idle_in_transaction", .help = "Number of idle in transaction connections from pg_stat_activity"},
    {.value = areas::Value<&S::WaitingConnections>, .family = "pg_stat_activity_connections_waiting", .help = "Number of waiting connections from pg_stat_activity"},
    {.value = areas::Value<&S::OtherConnections>, .family = "pg_stat_activity_connections_other", .help = "Number of other state connections from pg_stat_activity"},
    {.value = areas::Value<&S::TotalConnections>, .family = "pg_stat_activity_connections_total", .help = "Total number of connections from pg_stat_activity"},
    {.value = areas::PerKey<&S::ConnectionsByDatabase>, .family = "pg_stat_activity_connections_by_database", .help = "Number of connections by database from pg_stat_activity", .labels = {"database"}},
    {.value = areas::PerKey<&S::ConnectionsByUser>, .family = "pg_stat_activity_connections_by_user", .help = "Number of connections by user from pg_stat_activity", .labels = {"user"}},
    {.value = areas::PerKey<&S::WaitEventStats>, .family = "pg_stat_activity_wait_events", .help = "Number of connections by wait event type from pg_stat_activity", .labels = {"wait_event_type"}},
    {.value = areas::Value<&S::LongRunningQueries>, .family = "pg_stat_activity_long_running_queries", .help = "Number of long running queries (>5 minutes) from pg_stat_activity"},
    {.value = areas::Value<&S::OldestQueryDuration>, .family = "pg_stat_activity_oldest_query_duration_seconds", .help = "Duration of the oldest active query in seconds from pg_stat_activity"},
};
// clang-format on

// A failed state, database or user query sends nothing of this area.
Outcome readActivity(velmora::DB& db, S& s, const None&) {
  // Scrapes into a separate record, so that `s` is touched only after success; on failure it keeps
  // its former contents and kNothing holds back the samples.
  auto [stats, err] = ScrapePgStatActivity(db);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_activity: {}", err.error().message);
    return {false, Outcome::Send::kNothing};
  }
  s = std::move(stats);
  return {};
}

}  // namespace

// Sets no `sent` hook, so this declaration adds no log line of its own about the number of
// samples.
const Declaration<S> kActivityArea{
    .area = {"activity", "Collecting pg_stat_activity metrics",
             "Activity metrics collection completed in {}"},
    .read = readActivity,
    .families = kFamilies,
};

}  // namespace areas
