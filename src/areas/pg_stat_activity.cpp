#include "areas/pg_stat_activity.h"

#include <map>
#include <string>
#include <string_view>

#include "areas/name_counts.h"
#include "logger/logger.h"

namespace collector {

namespace {

// The line comment ends the first line, so the line break belongs to the statement.
constexpr std::string_view kByStateSQL =
    "SELECT COALESCE(state, 'unknown') AS state, COUNT(*) as count FROM pg_stat_activity WHERE "
    "pid != pg_backend_pid()  -- 排除当前连接\n"
    "GROUP BY state";
constexpr std::string_view kByDatabaseSQL =
    "SELECT COALESCE(datname, 'unknown') AS database_name, COUNT(*) as count FROM "
    "pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY datname";
constexpr std::string_view kByUserSQL =
    "SELECT COALESCE(usename, 'unknown') AS username, COUNT(*) as count FROM pg_stat_activity "
    "WHERE pid != pg_backend_pid() GROUP BY usename";
constexpr std::string_view kWaitEventColumnSQL =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'pg_stat_activity' AND "
    "column_name = 'wait_event_type'";
constexpr std::string_view kWaitEventSQL =
    "SELECT COALESCE(wait_event_type, 'none') AS wait_event_type, COUNT(*) as count FROM "
    "pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY wait_event_type";
constexpr std::string_view kLongRunningSQL =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() AND state = 'active' "
    "AND query_start < NOW() - INTERVAL '5 minute'";
constexpr std::string_view kOldestQuerySQL =
    "SELECT COALESCE( EXTRACT(EPOCH FROM (NOW() - MIN(query_start))), 0 ) FROM pg_stat_activity "
    "WHERE pid != pg_backend_pid() AND state = 'active' AND query_start IS NOT NULL";
constexpr std::string_view kTotalSQL =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid()";

// Every statement leaves out the exporter's own connection by this condition; on stock
// PostgreSQL it also leaves out everything but client sessions.
constexpr std::string_view kNotOwn = "pid != pg_backend_pid()";

std::string sqlFor(std::string_view sql, areas::Counted counted) {
  std::string out(sql);
  if (counted == areas::Counted::kEveryRow) return out;
  const size_t at = out.find(kNotOwn);
  if (at != std::string::npos) {
    out.insert(at + kNotOwn.size(), std::string(" AND ") + std::string(areas::kClientSessionsOnly));
  }
  return out;
}

bool isNoRows(const base::Status& st) {
  return !st.ok() && velmora::IsNoRows(st.error());
}

// Reads (name, count) rows into `into`; unreadable rows are skipped silently.
base::Status readCounts(velmora::DB& db, std::string_view sql,
                        std::map<std::string, int64_t>& into) {
  return areas::ReadNameCounts(db, sql,
                               [&](std::string&& name, int64_t count) { into[name] = count; });
}

// A count of connections per name, read into a map of the record; in this order, after the states.
struct PerName {
  const char* by;  // "Collecting connections by database"
  std::string_view sql;
  std::map<std::string, int64_t> model::PgStatActivity::*into;
  const char* names;  // "Collected connections for 3 databases"
};

constexpr PerName kPerName[] = {
    {"database", kByDatabaseSQL, &model::PgStatActivity::ConnectionsByDatabase, "databases"},
    {"user", kByUserSQL, &model::PgStatActivity::ConnectionsByUser, "users"},
};

base::Status collectConnectionsBy(velmora::DB& db, const PerName& p, model::PgStatActivity& stats,
                                  areas::Counted counted) {
  LOG_DEBUG("Collecting connections by {}", p.by);
  if (auto st = readCounts(db, sqlFor(p.sql, counted), stats.*p.into); !st.ok()) return st;
  LOG_DEBUG("Collected connections for {} {}", (stats.*p.into).size(), p.names);
  return {};
}

}  // namespace

base::Status collectConnectionsByState(velmora::DB& db, model::PgStatActivity& stats,
                                       areas::Counted counted) {
  LOG_DEBUG("Collecting connections by state");
  int64_t read = 0;
  auto st = areas::ReadNameCounts(db, sqlFor(kByStateSQL, counted),
                                  [&](std::string&& state, int64_t count) {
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
                                      stats.OtherConnections += count;
                                    }
                                  });
  if (!st.ok()) return st;
  LOG_DEBUG("Collected {} connection states", read);
  return {};
}

base::Status collectWaitEventStats(velmora::DB& db, model::PgStatActivity& stats,
                                   areas::Counted counted) {
  LOG_DEBUG("Collecting wait event statistics");
  int64_t columns = 0;
  auto probe = db.QueryRow(kWaitEventColumnSQL, {}, &columns);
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
  if (auto st = readCounts(db, sqlFor(kWaitEventSQL, counted), stats.WaitEventStats); !st.ok()) {
    LOG_DEBUG("Wait event query failed: {}", st.error().message);
    stats.WaitEventStats["none"] = 0;
    return {};
  }
  LOG_DEBUG("Collected {} wait event types", stats.WaitEventStats.size());
  return {};
}

base::Status collectLongRunningQueries(velmora::DB& db, model::PgStatActivity& stats,
                                       areas::Counted counted) {
  LOG_DEBUG("Collecting long running queries statistics");
  if (auto st = db.QueryRow(sqlFor(kLongRunningSQL, counted), {}, &stats.LongRunningQueries);
      !st.ok() && !isNoRows(st)) {
    LOG_DEBUG("Long running queries count failed: {}", st.error().message);
    stats.LongRunningQueries = 0;
  }
  if (auto st = db.QueryRow(sqlFor(kOldestQuerySQL, counted), {}, &stats.OldestQueryDuration);
      !st.ok() && !isNoRows(st)) {
    LOG_DEBUG("Oldest query duration failed: {}", st.error().message);
    stats.OldestQueryDuration = 0;
  }
  LOG_DEBUG("Long running queries: {}, oldest query duration: {:.2f} seconds",
            stats.LongRunningQueries, stats.OldestQueryDuration);
  return {};
}

base::Status collectTotalConnections(velmora::DB& db, model::PgStatActivity& stats,
                                     areas::Counted counted) {
  LOG_DEBUG("Collecting total connections count");
  if (auto st = db.QueryRow(sqlFor(kTotalSQL, counted), {}, &stats.TotalConnections);
      !st.ok() && !isNoRows(st)) {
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
  const areas::Counted counted = areas::CountedOn(areas::ReadServerVersion(db));

  if (auto st = collectConnectionsByState(db, stats, counted); !st.ok()) {
    LOG_DEBUG("Failed to collect connections by state: {}", st.error().message);
    return {std::move(stats), st};
  }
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
  return {std::move(stats), base::Status()};
}

}  // namespace collector

namespace {

using S = model::PgStatActivity;

constexpr areas::Gauge<S> kGauges[] = {
    {"pg_stat_activity_connections_active",
     "Number of active connections from pg_stat_activity",
     {},
     areas::Value<&S::ActiveConnections>},
    {"pg_stat_activity_connections_idle",
     "Number of idle connections from pg_stat_activity",
     {},
     areas::Value<&S::IdleConnections>},
    {"pg_stat_activity_connections_idle_in_transaction",
     "Number of idle in transaction connections from pg_stat_activity",
     {},
     areas::Value<&S::IdleInTransactionConnections>},
    {"pg_stat_activity_connections_waiting",
     "Number of waiting connections from pg_stat_activity",
     {},
     areas::Value<&S::WaitingConnections>},
    {"pg_stat_activity_connections_other",
     "Number of other state connections from pg_stat_activity",
     {},
     areas::Value<&S::OtherConnections>},
    {"pg_stat_activity_connections_total",
     "Total number of connections from pg_stat_activity",
     {},
     areas::Value<&S::TotalConnections>},
    {"pg_stat_activity_connections_by_database",
     "Number of connections by database from pg_stat_activity",
     {"database"},
     areas::PerKey<&S::ConnectionsByDatabase>},
    {"pg_stat_activity_connections_by_user",
     "Number of connections by user from pg_stat_activity",
     {"user"},
     areas::PerKey<&S::ConnectionsByUser>},
    {"pg_stat_activity_wait_events",
     "Number of connections by wait event type from pg_stat_activity",
     {"wait_event_type"},
     areas::PerKey<&S::WaitEventStats>},
    {"pg_stat_activity_long_running_queries",
     "Number of long running queries (>5 minutes) from pg_stat_activity",
     {},
     areas::Value<&S::LongRunningQueries>},
    {"pg_stat_activity_oldest_query_duration_seconds",
     "Duration of the oldest active query in seconds from pg_stat_activity",
     {},
     areas::Value<&S::OldestQueryDuration>},
};

}  // namespace

namespace metrics {

PgStatActivityExporter::PgStatActivityExporter(const AreaContext& ctx)
    : Area(ctx), metrics(areas::NewGauges<S>(kGauges)) {}

bool PgStatActivityExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgStatActivity(run);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_activity: {}", err.error().message);
    return false;
  }
  areas::SendGauges(sink, metrics, stats, instance, uri);
  return true;
}

std::unique_ptr<PgStatActivityExporter> NewPgStatActivityExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatActivityExporter>(ctx);
}

}  // namespace metrics
