#include "areas/info.h"

#include <fmt/format.h>
#include <optional>

#include "areas/name_counts.h"
#include "areas/server_version.h"
#include "gotext/numbers.h"
#include "gotext/rfc3339.h"
#include "logger/logger.h"

namespace collector {

namespace {

constexpr std::string_view kVersionSQL = "SELECT version();";
constexpr std::string_view kDatabaseCountSQL =
    "SELECT COUNT(*) FROM pg_database WHERE NOT datistemplate;";
constexpr std::string_view kCurrentConnectionsSQL = "SELECT COUNT(*) FROM pg_stat_activity;";
constexpr std::string_view kMaxConnectionsSQL = "SHOW max_connections;";
constexpr std::string_view kBackendStatesSQL =
    "SELECT CASE WHEN state IS NULL THEN 'waiting' ELSE state END AS state, COUNT(*) FROM "
    "pg_stat_activity GROUP BY state;";
constexpr std::string_view kStartTimeSQL = "SELECT pg_postmaster_start_time();";

// Stock PostgreSQL: client sessions only, the exporter's own included; waiting is waiting for a
// lock (a NULL state there is a session the role may not see).
const std::string& clientConnectionsSQL() {
  static const std::string sql =
      fmt::format("SELECT COUNT(*) FROM pg_stat_activity WHERE {};", areas::kClientSessionsOnly);
  return sql;
}
const std::string& clientStatesSQL() {
  static const std::string sql = fmt::format(
      "SELECT COALESCE(state, 'unknown') AS state, COUNT(*) FROM pg_stat_activity WHERE {0} "
      "GROUP BY state UNION ALL SELECT 'waiting', COUNT(*) FROM pg_stat_activity WHERE {0} AND "
      "wait_event_type = 'Lock';",
      areas::kClientSessionsOnly);
  return sql;
}

// A NULL read into a nullable integer is no driver error; the message then shows "<nil>".
struct CountRead {
  bool ok = false;
  int64_t value = 0;
  std::string error = "<nil>";
};

CountRead readCount(velmora::DB& db, std::string_view sql) {
  CountRead r;
  std::optional<int64_t> v;
  auto st = db.QueryRow(sql, {}, &v);
  if (!st.ok()) {
    r.error = st.error().message;
  } else if (v) {
    r.ok = true;
    r.value = *v;
  }
  return r;
}

CountRead readMaxConnections(velmora::DB& db) {
  CountRead r;
  std::optional<std::string> text;
  auto st = db.QueryRow(kMaxConnectionsSQL, {}, &text);
  if (!st.ok()) {
    r.error = st.error().message;
    return r;
  }
  if (!text) return r;
  auto n = parseInt64(*text);
  if (!n.ok()) {
    r.error = fmt::format("sql: Scan error on column index 0, name \"max_connections\": {}",
                          n.error().message);
    return r;
  }
  r.ok = true;
  r.value = *n;
  return r;
}

// The counts read one statement each, in this order.
struct Count {
  const char* name;  // "Database count: 3"
  const char* what;  // "Failed to get database count: ..."
  CountRead (*read)(velmora::DB&, areas::Counted);
  int64_t model::VelmoraInfo::*into;
};

constexpr Count kCounts[] = {
    {"Database count", "database count",
     [](velmora::DB& db, areas::Counted) { return readCount(db, kDatabaseCountSQL); },
     &model::VelmoraInfo::DatabaseCount},
    {"Current connections", "current connections",
     [](velmora::DB& db, areas::Counted counted) {
       return readCount(db, counted == areas::Counted::kEveryRow ? kCurrentConnectionsSQL
                                                                 : clientConnectionsSQL());
     },
     &model::VelmoraInfo::ConnectionCurrent},
    {"Max connections", "max connections",
     [](velmora::DB& db, areas::Counted) { return readMaxConnections(db); },
     &model::VelmoraInfo::ConnectionMax},
};

std::chrono::sys_time<std::chrono::nanoseconds> sysTime(gotext::Instant t) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(t.seconds) +
                                                         std::chrono::nanoseconds(t.nanoseconds));
}

}  // namespace

std::string parseVersion(std::string_view text) {
  size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::string(text);
  size_t second = text.find(' ', first + 1);
  return std::string(text.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

base::Result<int64_t> parseInt64(std::string_view text) {
  int64_t v = 0;
  if (auto e = gotext::ParseInt64(text, &v); e != gotext::NumError::kNone) {
    return base::Error(fmt::format("converting driver.Value type string (\"{}\") to a int64: {}",
                                   text, gotext::ReasonOf(e)));
  }
  return v;
}

base::Result<std::chrono::sys_time<std::chrono::nanoseconds>> parseRFC3339(std::string_view s) {
  auto t = gotext::ParseRFC3339(s);
  if (!t.ok()) return t.error();
  return sysTime(*t);
}

double secondsSince(std::chrono::sys_time<std::chrono::nanoseconds> start,
                    std::chrono::sys_time<std::chrono::nanoseconds> now) {
  auto d = now - start;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

std::pair<model::VelmoraInfo, base::Status> ScrapeVelmoraInfo(velmora::DB& db) {
  LOG_DEBUG("Starting Velmora info collection");
  model::VelmoraInfo info;

  if (auto st = db.Ping(); !st.ok()) {
    LOG_DEBUG("Database ping failed: {}", st.error().message);
    return {std::move(info), st};
  }
  info.Up = true;
  LOG_DEBUG("Database is up and responsive");

  {
    std::string version;
    auto st = db.QueryRow(kVersionSQL, {}, &version);
    if (!st.ok()) {
      LOG_DEBUG("Failed to get version: {}", st.error().message);
    } else {
      info.Version = parseVersion(version);
      LOG_DEBUG("Database version: {}", info.Version);
    }
  }

  const areas::Counted counted = areas::CountedOn(areas::ReadServerVersion(db));
  for (const Count& c : kCounts) {
    if (auto read = c.read(db, counted); read.ok) {
      info.*c.into = read.value;
      LOG_DEBUG("{}: {}", c.name, info.*c.into);
    } else {
      LOG_DEBUG("Failed to get {}: {}", c.what, read.error);
    }
  }

  int64_t states = 0;
  const std::string_view states_sql =
      counted == areas::Counted::kEveryRow ? kBackendStatesSQL : clientStatesSQL();
  if (auto st = areas::ReadNameCounts(db, states_sql,
                                      [&](std::string&& state, int64_t count) {
                                        ++states;
                                        if (state == "active") {
                                          info.ActiveBackends = count;
                                        } else if (state == "idle") {
                                          info.IdleBackends = count;
                                        } else if (state == "waiting") {
                                          info.WaitingBackends = count;
                                        }
                                      });
      !st.ok()) {
    LOG_DEBUG("Failed to get backend states: {}", st.error().message);
  } else {
    LOG_DEBUG("Backend states collected: {} states (active={}, idle={}, waiting={})", states,
              info.ActiveBackends, info.IdleBackends, info.WaitingBackends);
  }

  {
    velmora::NullableTime start;
    auto st = db.QueryRow(kStartTimeSQL, {}, &start);
    if (!st.ok()) {
      LOG_DEBUG("Failed to get postmaster start time: {}", st.error().message);
    } else if (start.unread) {
      LOG_DEBUG("Failed to parse start time: {}", start.unread->message);
    } else if (!start.value) {
      LOG_DEBUG("Failed to get postmaster start time: NULL");
    } else {
      auto now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      info.UptimeSeconds = secondsSince(sysTime(*start.value), now);
      LOG_DEBUG("Database uptime: {:.0f} seconds", info.UptimeSeconds);
    }
  }

  LOG_DEBUG(
      "Successfully collected Velmora info: version={}, up={}, databases={}, "
      "current/max_conn={}/{}",
      info.Version, info.Up, info.DatabaseCount, info.ConnectionCurrent, info.ConnectionMax);
  return {std::move(info), base::Status()};
}

}  // namespace collector

namespace {

using S = model::VelmoraInfo;

constexpr areas::Gauge<S> kGauges[] = {
    {"pg_up",
     "Whether the Velmora instance is up.",
     {},
     areas::Value<&S::Up>,
     areas::Order::kAfter,
     areas::Unanswered::kSend},
    {"pg_version",
     "The version of the Velmora instance.",
     {"version"},
     areas::Labelled<&S::Version>},
    {"pg_uptime_seconds",
     "The uptime of the Velmora instance in seconds.",
     {},
     areas::Value<&S::UptimeSeconds>},
    {"pg_databases_count",
     "The number of databases on this Velmora instance.",
     {},
     areas::Value<&S::DatabaseCount>},
    {"pg_connections_current",
     "The current number of active connections.",
     {},
     areas::Value<&S::ConnectionCurrent>},
    {"pg_connections_max",
     "The maximum number of allowed connections.",
     {},
     areas::Value<&S::ConnectionMax>},
    {"pg_backends_active",
     "The number of currently active backends (queries running).",
     {},
     areas::Value<&S::ActiveBackends>},
    {"pg_backends_idle", "The number of idle backends.", {}, areas::Value<&S::IdleBackends>},
    {"pg_backends_waiting",
     "The number of backends waiting for locks.",
     {},
     areas::Value<&S::WaitingBackends>},
};

}  // namespace

namespace metrics {

VelmoraInfoExporter::VelmoraInfoExporter(const AreaContext& ctx)
    : Area(ctx), metrics(areas::NewGauges<S>(kGauges)) {}

bool VelmoraInfoExporter::collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [info, err] = collector::ScrapeVelmoraInfo(run);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape Velmora info: {}", err.error().message);
    LOG_DEBUG("Info scrape error: {}", err.error().message);
    // Up is false: only pg_up goes out, as 0.
    areas::SendGauges(sink, metrics, info, instance, uri, /*answered=*/false);
    return false;
  }
  areas::SendGauges(sink, metrics, info, instance, uri);
  return true;
}

std::unique_ptr<VelmoraInfoExporter> NewVelmoraInfoExporter(const AreaContext& ctx) {
  return std::make_unique<VelmoraInfoExporter>(ctx);
}

}  // namespace metrics
