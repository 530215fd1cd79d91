/*
 * Reads an instance's basic facts into one record and declares the families that publish it. A
 * ping comes first: if it fails, the record goes back with its defaults and the error, and the
 * reader asks for the unanswered rows alone. After a good ping the server version decides which
 * sessions are counted, then the statements run one after another, each filling its own fields. A
 * statement that fails is logged at debug level and leaves its fields at their defaults, so the
 * later ones still run.
 */
#include "areas/info.h"

#include <fmt/format.h>
#include <optional>

#include "areas/declaration.h"
#include "areas/name_counts.h"
#include "areas/server_version.h"
#include "gotext/numbers.h"
#include "gotext/rfc3339.h"
#include "logger/logger.h"

namespace areas {

namespace {

constexpr std::string_view kVersionSQL = "SELECT version();";
// Template databases are left out: a cluster holding postgres, template0 and template1 counts as
// 1.
constexpr std::string_view kDatabaseCountSQL =
    "SELECT COUNT(*) FROM pg_database WHERE NOT datistemplate;";
constexpr std::string_view kCurrentConnectionsSQL = "SELECT COUNT(*) FROM pg_stat_activity;";
// SHOW gives its value as text, so this one is read as a string and parsed, unlike the COUNT
// statements.
constexpr std::string_view kMaxConnectionsSQL = "SHOW max_connections;";
// Sessions with a NULL state form one group, which comes back named 'waiting'; the reader matches
// states by these names.
constexpr std::string_view kBackendStatesSQL =
    "SELECT CASE WHEN state IS NULL THEN 'waiting' ELSE state END AS state, COUNT(*) FROM "
    "pg_stat_activity GROUP BY state;";
constexpr std::string_view kStartTimeSQL = "SELECT pg_postmaster_start_time();";

// Stock PostgreSQL: client sessions only, the exporter's own included; waiting is waiting for a
// lock (a NULL state there is a session the role may not see).
const std::string& clientConnectionsSQL() {
  // Built on the first call and kept until the program ends, so the reference returned, and a
  // string_view made from it, stay valid.
  static const std::string sql =
      fmt::format("SELECT COUNT(*) FROM pg_stat_activity WHERE {};", areas::kClientSessionsOnly);
  return sql;
}
// The second SELECT has no GROUP BY, so it gives a 'waiting' row even when the count is 0. A
// session waiting for a lock is counted there and under its own state as well: three active
// sessions, one of them blocked, and two idle give active 3, idle 2, waiting 1.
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
  // False both for a failed statement and for a NULL; `error` has a meaning only then.
  bool ok = false;
  int64_t value = 0;
  std::string error = "<nil>";
};

// Reads into an optional so that a NULL can be told from a count of 0: a NULL leaves `ok` false
// and the default error text in place.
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
    // Puts the column in front of the parser's own message, so a bad value is logged with both the
    // setting's name and the text received.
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
  // Each reader takes the counting mode, even one that ignores it, so that the loop can call them
  // all alike.
  CountRead (*read)(velmora::DB&, areas::Counted);
  int64_t VelmoraInfo::*into;
};

// The lambdas capture nothing, which lets them convert to plain function pointers and the table be
// constexpr.
constexpr Count kCounts[] = {
    {"Database count", "database count",
     [](velmora::DB& db, areas::Counted) { return readCount(db, kDatabaseCountSQL); },
     &VelmoraInfo::DatabaseCount},
    {"Current connections", "current connections",
     [](velmora::DB& db, areas::Counted counted) {
       // kEveryRow counts all of pg_stat_activity; any other mode counts client sessions only. The
       // backend states below follow the same choice, so the two figures cover the same set of
       // sessions.
       return readCount(db, counted == areas::Counted::kEveryRow ? kCurrentConnectionsSQL
                                                                 : clientConnectionsSQL());
     },
     &VelmoraInfo::ConnectionCurrent},
    {"Max connections", "max connections",
     [](velmora::DB& db, areas::Counted) { return readMaxConnections(db); },
     &VelmoraInfo::ConnectionMax},
};

// Takes the instant as seconds since the Unix epoch plus a nanosecond part: 10 and 500000000 give
// 10.5 seconds after the epoch.
std::chrono::sys_time<std::chrono::nanoseconds> sysTime(gotext::Instant t) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(t.seconds) +
                                                         std::chrono::nanoseconds(t.nanoseconds));
}

}  // namespace

// For "PostgreSQL 16.2 on x86_64" the spaces are at 10 and 15, so 4 characters from 11 are taken:
// "16.2". Two spaces in a row give an empty field, and with a single space the rest of the text is
// the result.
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
  // The cast truncates toward zero, so the remainder has the sign of the whole part: -1.5 s splits
  // into -1 and -500000000 ns and adds up to -1.5 again. Splitting first also keeps precision,
  // since a nanosecond count past 2^53, about 104 days, no longer fits a double exactly.
  auto d = now - start;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

std::pair<VelmoraInfo, base::Status> ScrapeVelmoraInfo(velmora::DB& db) {
  LOG_DEBUG("Starting Velmora info collection");
  VelmoraInfo info;

  if (auto st = db.Ping(); !st.ok()) {
    LOG_DEBUG("Database ping failed: {}", st.error().message);
    return {std::move(info), st};
  }
  // Set only after the ping, so the early return above carries Up as false, which pg_up sends as
  // 0.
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

  // Must come before the counts and the states, as both pick their statement by it.
  const areas::Counted counted = areas::CountedOn(areas::ReadServerVersion(db));
  for (const Count& c : kCounts) {
    if (auto read = c.read(db, counted); read.ok) {
      // Written only on success; otherwise the field keeps its 0, which is then sent like any
      // other value.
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
                                        // Counts every row, including states no field takes, such
                                        // as "idle in transaction", so the logged number can
                                        // exceed the three shown beside it.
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
    // Three cases leave the uptime at 0, each with its own message: the statement failed, a time
    // came but could not be read, or it was NULL.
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
      // The start comes from the server and `now` from the exporter's clock, so any offset between
      // the two is part of the result.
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

namespace {

using S = VelmoraInfo;

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::Value<&S::Up>, .family = "pg_up", .help = "Whether the Velmora instance is up.", .order = areas::Order::kAfter, .unanswered = areas::Unanswered::kSend},
    {.value = areas::Labelled<&S::Version>, .family = "pg_version", .help = "The version of the Velmora instance.", .labels = {"version"}},
    {.value = areas::Value<&S::UptimeSeconds>, .family = "pg_uptime_seconds", .help = "The uptime of the Velmora instance in seconds."},
    {.value = areas::Value<&S::DatabaseCount>, .family = "pg_databases_count", .help = "The number of databases on this Velmora instance."},
    {.value = areas::Value<&S::ConnectionCurrent>, .family = "pg_connections_current", .help = "The current number of active connections."},
    {.value = areas::Value<&S::ConnectionMax>, .family = "pg_connections_max", .help = "The maximum number of allowed connections."},
    {.value = areas::Value<&S::ActiveBackends>, .family = "pg_backends_active", .help = "The number of currently active backends (queries running)."},
    {.value = areas::Value<&S::IdleBackends>, .family = "pg_backends_idle", .help = "The number of idle backends."},
    {.value = areas::Value<&S::WaitingBackends>, .family = "pg_backends_waiting", .help = "The number of backends waiting for locks."},
};
// clang-format on

// When the instance does not answer only pg_up goes out, as 0.
Outcome readInfo(velmora::DB& db, S& s, const None&) {
  auto [info, err] = ScrapeVelmoraInfo(db);
  // Replaces the whole record before the error is looked at, so nothing from an earlier scrape
  // remains in reused storage and the unanswered row is sent from fresh defaults.
  s = std::move(info);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape Velmora info: {}", err.error().message);
    LOG_DEBUG("Info scrape error: {}", err.error().message);
    return {false, Outcome::Send::kUnanswered};
  }
  // The default outcome means delivered with every family sent, even when single statements failed
  // after the ping.
  return {};
}

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this source.
const Declaration<S> kInfoArea{
    .area = {"info", "Collecting Velmora info metrics", "Info metrics collection completed in {}"},
    .read = readInfo,
    .families = kFamilies,
};

}  // namespace areas
