#include "areas/pg_locks.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "areas/name_counts.h"
#include "logger/logger.h"

namespace collector {

namespace {

constexpr std::string_view kExistsSQL =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_locks'";
constexpr std::string_view kByTypeSQL =
    "SELECT COALESCE(locktype, 'unknown') as locktype, COUNT(*) as count FROM pg_locks GROUP BY "
    "locktype";
constexpr std::string_view kByModeSQL =
    "SELECT COALESCE(mode, 'unknown') as mode, COUNT(*) as count FROM pg_locks GROUP BY mode";
constexpr std::string_view kByStateSQL =
    "SELECT CASE WHEN granted THEN 'granted' ELSE 'waiting' END as state, COUNT(*) as count FROM "
    "pg_locks GROUP BY granted";
constexpr std::string_view kByDatabaseSQL =
    "SELECT COALESCE(d.datname, 'unknown') as database_name, COUNT(*) as count FROM pg_locks l "
    "LEFT JOIN pg_database d ON l.database = d.oid WHERE l.database IS NOT NULL GROUP BY "
    "d.datname";
constexpr std::string_view kTotalSQL = "SELECT COUNT(*) FROM pg_locks";

// One grouped step: every readable (name, count) row goes to `on_row`. Returns the query's
// error; unreadable rows are logged with `scan_msg` and skipped.
base::Status groupedRows(velmora::DB& db, std::string_view sql,
                         fmt::format_string<const std::string&> query_msg,
                         fmt::format_string<const std::string&> scan_msg,
                         const std::function<void(std::string&&, int64_t)>& on_row) {
  auto st = areas::ReadNameCounts(db, sql, on_row,
                                  [&](const base::Error& e) { LOG_DEBUG(scan_msg, e.message); });
  if (!st.ok()) LOG_DEBUG(query_msg, st.error().message);
  return st;
}

}  // namespace

base::Status collectLocksByType(velmora::DB& db, model::PgLocksStat& stats) {
  LOG_DEBUG("Collecting locks by type");
  int64_t stored = 0;
  auto st = groupedRows(db, kByTypeSQL, "Failed to query locks by type: {}",
                        "Failed to scan lock type row: {}", [&](std::string&& k, int64_t n) {
                          stats.LocksByType[std::move(k)] = n;
                          ++stored;
                        });
  if (!st.ok()) return st;
  LOG_DEBUG("Collected {} lock types", stored);
  return {};
}

base::Status collectLocksByMode(velmora::DB& db, model::PgLocksStat& stats) {
  LOG_DEBUG("Collecting locks by mode");
  int64_t stored = 0;
  auto st = groupedRows(db, kByModeSQL, "Failed to query locks by mode: {}",
                        "Failed to scan lock mode row: {}", [&](std::string&& k, int64_t n) {
                          stats.LocksByMode[std::move(k)] = n;
                          ++stored;
                        });
  if (!st.ok()) return st;
  LOG_DEBUG("Collected {} lock modes", stored);
  return {};
}

base::Status collectLocksByState(velmora::DB& db, model::PgLocksStat& stats) {
  LOG_DEBUG("Collecting locks by state");
  return groupedRows(db, kByStateSQL, "Failed to query locks by state: {}",
                     "Failed to scan lock state row: {}", [&](std::string&& state, int64_t n) {
                       stats.LocksByState[state] = n;
                       if (state == "waiting") {
                         stats.WaitingLocks = n;
                         LOG_DEBUG("Found {} waiting locks", n);
                       } else if (state == "granted") {
                         stats.GrantedLocks = n;
                         LOG_DEBUG("Found {} granted locks", n);
                       }
                     });
}

base::Status collectLocksByDatabase(velmora::DB& db, model::PgLocksStat& stats) {
  LOG_DEBUG("Collecting locks by database");
  int64_t stored = 0;
  auto st = groupedRows(db, kByDatabaseSQL, "Failed to query locks by database: {}",
                        "Failed to scan lock database row: {}", [&](std::string&& k, int64_t n) {
                          stats.LocksByDatabase[std::move(k)] = n;
                          ++stored;
                        });
  if (!st.ok()) return st;
  LOG_DEBUG("Collected locks for {} databases", stored);
  return {};
}

base::Status collectTotalLocks(velmora::DB& db, model::PgLocksStat& stats) {
  LOG_DEBUG("Collecting total locks count");
  if (auto st = db.QueryRow(kTotalSQL, {}, &stats.TotalLocks); !st.ok()) {
    LOG_DEBUG("Failed to get total locks count: {}", st.error().message);
    stats.TotalLocks = 0;
    return st;
  }
  LOG_DEBUG("Total locks count: {}", stats.TotalLocks);
  return {};
}

std::pair<model::PgLocksStat, base::Status> ScrapePgLocks(velmora::DB& db) {
  LOG_DEBUG("Starting pg_locks collection");
  auto stats = model::NewPgLocksStat();

  // Every failure is absorbed into default values; the first one is still reported.
  base::Status first;
  auto note = [&](base::Status st) {
    if (first.ok() && !st.ok()) first = std::move(st);
  };
  int64_t tables = 0;
  if (auto st = db.QueryRow(kExistsSQL, {}, &tables); !st.ok() || tables == 0) {
    LOG_DEBUG("pg_locks table does not exist, returning default values");
    note(std::move(st));
    return {std::move(stats), std::move(first)};
  }

  if (auto st = collectLocksByType(db, stats); !st.ok()) {
    LOG_DEBUG("Failed to collect locks by type: {}", st.error().message);
    note(std::move(st));
  } else {
    LOG_DEBUG("Successfully collected locks by type");
    note(collectLocksByMode(db, stats));
    note(collectLocksByState(db, stats));
    note(collectLocksByDatabase(db, stats));
    note(collectTotalLocks(db, stats));
  }

  LOG_DEBUG(
      "Successfully collected pg_locks data: {} types, {} modes, {} states, {} databases, {} "
      "total locks",
      stats.LocksByType.size(), stats.LocksByMode.size(), stats.LocksByState.size(),
      stats.LocksByDatabase.size(), stats.TotalLocks);
  return {std::move(stats), std::move(first)};
}

}  // namespace collector

namespace metrics {

pgLocksMetrics newPgLocksMetrics() {
  return pgLocksMetrics{
      baseMetrics::New("pg_locks_by_type", "Number of locks by lock type", {"locktype"}),
      baseMetrics::New("pg_locks_by_mode", "Number of locks by lock mode", {"mode"}),
      baseMetrics::New("pg_locks_by_state", "Number of locks by lock state", {"state"}),
      baseMetrics::New("pg_locks_by_database", "Number of locks by database", {"database"}),
      baseMetrics::New("pg_locks_waiting_total", "Total number of waiting locks", {}),
      baseMetrics::New("pg_locks_granted_total", "Total number of granted locks", {}),
      baseMetrics::New("pg_locks_total", "Total number of locks", {}),
  };
}

PgLocksExporter::PgLocksExporter(const AreaContext& ctx)
    : Area(ctx), metrics(newPgLocksMetrics()) {}

bool PgLocksExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgLocks(run);
  // Failures inside are absorbed: the area still sends what it read; `err` is the first one.
  size_t sent = 0;
  auto perKey = [&](const baseMetrics& m, const std::map<std::string, int64_t>& entries) {
    for (const auto& [key, count] : entries) {
      m.collect(sink, {instance, uri, key}, static_cast<double>(count));
      ++sent;
    }
  };
  perKey(metrics.locksByTypeMetric, stats.LocksByType);
  perKey(metrics.locksByModeMetric, stats.LocksByMode);
  perKey(metrics.locksByStateMetric, stats.LocksByState);
  perKey(metrics.locksByDatabaseMetric, stats.LocksByDatabase);
  metrics.waitingLocksMetric.collect(sink, {instance, uri},
                                     static_cast<double>(stats.WaitingLocks));
  metrics.grantedLocksMetric.collect(sink, {instance, uri},
                                     static_cast<double>(stats.GrantedLocks));
  metrics.totalLocksMetric.collect(sink, {instance, uri}, static_cast<double>(stats.TotalLocks));
  sent += 3;
  LOG_DEBUG("Successfully exported {} pg_locks metrics (total: {} locks, waiting: {}, granted: {})",
            sent, stats.TotalLocks, stats.WaitingLocks, stats.GrantedLocks);
  return err.ok();
}

std::unique_ptr<PgLocksExporter> NewPgLocksExporter(const AreaContext& ctx) {
  return std::make_unique<PgLocksExporter>(ctx);
}

}  // namespace metrics
