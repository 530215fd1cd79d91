#include "areas/info.h"

#include <fmt/format.h>
#include <charconv>
#include <optional>

#include "areas/name_counts.h"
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

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!isDigit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  return true;
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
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
  auto fail = [&](std::string_view why) {
    return base::Error(
        fmt::format("converting driver.Value type string (\"{}\") to a int64: {}", text, why));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  for (char c : s) {
    if (!isDigit(c)) return fail("invalid syntax");
  }
  // Accumulate negatively so that the minimum value parses too.
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return fail("value out of range");
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return fail("value out of range");
    v = -v;
  }
  return v;
}

base::Result<std::chrono::sys_time<std::chrono::nanoseconds>> parseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("parsing time \"{}\" as RFC 3339: {}", s, why));
  };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day)) {
    return fail("bad date");
  }
  if (s.size() < 11 || s[10] != 'T') return fail("missing T separator");
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail("bad time of day");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && isDigit(s[pos])) {
      // Digits past the ninth are below a nanosecond and dropped.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("empty fraction");
  }
  if (pos >= s.size()) return fail("missing time zone");
  int64_t offset_sec = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset_sec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("bad time zone");
  }
  if (pos != s.size()) return fail("extra text after the time zone");

  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                 std::chrono::day{unsigned(day)}};
  sys_time<nanoseconds> t = time_point_cast<nanoseconds>(date) + hours{hour} + minutes{minute} +
                            seconds{second} + nanoseconds{nanos} - seconds{offset_sec};
  return t;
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

  if (auto c = readCount(db, kDatabaseCountSQL); c.ok) {
    info.DatabaseCount = c.value;
    LOG_DEBUG("Database count: {}", info.DatabaseCount);
  } else {
    LOG_DEBUG("Failed to get database count: {}", c.error);
  }

  if (auto c = readCount(db, kCurrentConnectionsSQL); c.ok) {
    info.ConnectionCurrent = c.value;
    LOG_DEBUG("Current connections: {}", info.ConnectionCurrent);
  } else {
    LOG_DEBUG("Failed to get current connections: {}", c.error);
  }

  if (auto c = readMaxConnections(db); c.ok) {
    info.ConnectionMax = c.value;
    LOG_DEBUG("Max connections: {}", info.ConnectionMax);
  } else {
    LOG_DEBUG("Failed to get max connections: {}", c.error);
  }

  int64_t states = 0;
  if (auto st = areas::ReadNameCounts(db, kBackendStatesSQL,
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
    std::string text;
    auto st = db.QueryRow(kStartTimeSQL, {}, &text);
    if (!st.ok()) {
      LOG_DEBUG("Failed to get postmaster start time: {}", st.error().message);
    } else if (auto start = parseRFC3339(text); !start.ok()) {
      LOG_DEBUG("Failed to parse start time: {}", start.error().message);
    } else {
      auto now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      info.UptimeSeconds = secondsSince(*start, now);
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

namespace metrics {

infoMetrics newInfoMetrics() {
  return infoMetrics{
      baseMetrics::New("pg_up", "Whether the Velmora instance is up.", {}),
      baseMetrics::New("pg_version", "The version of the Velmora instance.", {"version"}),
      baseMetrics::New("pg_uptime_seconds", "The uptime of the Velmora instance in seconds.", {}),
      baseMetrics::New("pg_databases_count", "The number of databases on this Velmora instance.",
                       {}),
      baseMetrics::New("pg_connections_current", "The current number of active connections.", {}),
      baseMetrics::New("pg_connections_max", "The maximum number of allowed connections.", {}),
      baseMetrics::New("pg_backends_active",
                       "The number of currently active backends (queries running).", {}),
      baseMetrics::New("pg_backends_idle", "The number of idle backends.", {}),
      baseMetrics::New("pg_backends_waiting", "The number of backends waiting for locks.", {}),
  };
}

VelmoraInfoExporter::VelmoraInfoExporter(const AreaContext& ctx)
    : Area(ctx), metrics(newInfoMetrics()) {}

bool VelmoraInfoExporter::collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [info, err] = collector::ScrapeVelmoraInfo(run);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape Velmora info: {}", err.error().message);
    LOG_DEBUG("Info scrape error: {}", err.error().message);
    metrics.upMetric.collect(sink, {instance, uri}, 0);
    return false;
  }
  auto gauge = [&](const baseMetrics& m, double v) { m.collect(sink, {instance, uri}, v); };
  gauge(metrics.upMetric, 1);
  metrics.versionMetric.collect(sink, {instance, uri, info.Version}, 1);
  gauge(metrics.uptimeSecondsMetric, info.UptimeSeconds);
  gauge(metrics.databaseCountMetric, static_cast<double>(info.DatabaseCount));
  gauge(metrics.connectionCurrentMetric, static_cast<double>(info.ConnectionCurrent));
  gauge(metrics.connectionMaxMetric, static_cast<double>(info.ConnectionMax));
  gauge(metrics.activeBackendsMetric, static_cast<double>(info.ActiveBackends));
  gauge(metrics.idleBackendsMetric, static_cast<double>(info.IdleBackends));
  gauge(metrics.waitingBackendsMetric, static_cast<double>(info.WaitingBackends));
  return true;
}

std::unique_ptr<VelmoraInfoExporter> NewVelmoraInfoExporter(const AreaContext& ctx) {
  return std::make_unique<VelmoraInfoExporter>(ctx);
}

}  // namespace metrics
