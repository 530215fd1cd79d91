#include "areas/pg_locks.h"

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "areas/first_error.h"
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

using S = model::PgLocksStat;

void noteState(S& stats, const std::string& state, int64_t n) {
  if (state == "waiting") {
    stats.WaitingLocks = n;
    LOG_DEBUG("Found {} waiting locks", n);
  } else if (state == "granted") {
    stats.GrantedLocks = n;
    LOG_DEBUG("Found {} granted locks", n);
  }
}

// A grouped statement whose (name, count) rows land in a map of the record, in this order; the
// first one gates the others.
struct Grouped {
  const char* by;  // in the log lines: "locks by type", "lock type row"
  std::string_view sql;
  std::map<std::string, int64_t> S::*into;
  const char* collected = nullptr;  // the line with the row count; null: none
  void (*also)(S&, const std::string&, int64_t) = nullptr;
};

constexpr Grouped kGrouped[] = {
    {"type", kByTypeSQL, &S::LocksByType, "Collected {} lock types"},
    {"mode", kByModeSQL, &S::LocksByMode, "Collected {} lock modes"},
    {"state", kByStateSQL, &S::LocksByState, nullptr, &noteState},
    {"database", kByDatabaseSQL, &S::LocksByDatabase, "Collected locks for {} databases"},
};

// Unreadable rows are logged and skipped; the error is the statement's.
base::Status collectGrouped(velmora::DB& db, const Grouped& g, S& stats) {
  LOG_DEBUG("Collecting locks by {}", g.by);
  int64_t stored = 0;
  auto st = areas::ReadNameCounts(
      db, g.sql,
      [&](std::string&& name, int64_t n) {
        if (g.also) g.also(stats, name, n);
        (stats.*g.into)[std::move(name)] = n;
        ++stored;
      },
      [&](const base::Error& e) { LOG_DEBUG("Failed to scan lock {} row: {}", g.by, e.message); });
  if (!st.ok()) {
    LOG_DEBUG("Failed to query locks by {}: {}", g.by, st.error().message);
    return st;
  }
  if (g.collected) LOG_DEBUG(fmt::runtime(g.collected), stored);
  return {};
}

base::Status collectTotalLocks(velmora::DB& db, S& stats) {
  LOG_DEBUG("Collecting total locks count");
  if (auto st = db.QueryRow(kTotalSQL, {}, &stats.TotalLocks); !st.ok()) {
    LOG_DEBUG("Failed to get total locks count: {}", st.error().message);
    stats.TotalLocks = 0;
    return st;
  }
  LOG_DEBUG("Total locks count: {}", stats.TotalLocks);
  return {};
}

}  // namespace

std::pair<model::PgLocksStat, base::Status> ScrapePgLocks(velmora::DB& db) {
  LOG_DEBUG("Starting pg_locks collection");
  auto stats = model::NewPgLocksStat();

  // Every failure is absorbed into default values; the first one is still reported.
  areas::FirstError first;
  int64_t tables = 0;
  if (auto st = db.QueryRow(kExistsSQL, {}, &tables); !st.ok() || tables == 0) {
    if (!st.ok() && db.IsConnectionFailure(st.error())) {
      // Nothing is known of the view; the statements after the probe would fail the same way.
      LOG_DEBUG("Failed to query locks by {}: {}", kGrouped[0].by, st.error().message);
    } else {
      LOG_DEBUG("pg_locks table does not exist, returning default values");
    }
    first.Note(std::move(st));
    return {std::move(stats), std::move(first).Take()};
  }

  if (auto st = collectGrouped(db, kGrouped[0], stats); !st.ok()) {
    LOG_DEBUG("Failed to collect locks by {}: {}", kGrouped[0].by, st.error().message);
    first.Note(std::move(st));
  } else {
    LOG_DEBUG("Successfully collected locks by {}", kGrouped[0].by);
    for (const Grouped& g : std::span(kGrouped).subspan(1))
      first.Note(collectGrouped(db, g, stats));
    first.Note(collectTotalLocks(db, stats));
  }

  LOG_DEBUG(
      "Successfully collected pg_locks data: {} types, {} modes, {} states, {} databases, {} "
      "total locks",
      stats.LocksByType.size(), stats.LocksByMode.size(), stats.LocksByState.size(),
      stats.LocksByDatabase.size(), stats.TotalLocks);
  return {std::move(stats), std::move(first).Take()};
}

}  // namespace collector

namespace {

using S = model::PgLocksStat;

constexpr areas::Gauge<S> kGauges[] = {
    {"pg_locks_by_type",
     "Number of locks by lock type",
     {"locktype"},
     areas::PerKey<&S::LocksByType>},
    {"pg_locks_by_mode", "Number of locks by lock mode", {"mode"}, areas::PerKey<&S::LocksByMode>},
    {"pg_locks_by_state",
     "Number of locks by lock state",
     {"state"},
     areas::PerKey<&S::LocksByState>},
    {"pg_locks_by_database",
     "Number of locks by database",
     {"database"},
     areas::PerKey<&S::LocksByDatabase>},
    {"pg_locks_waiting_total", "Total number of waiting locks", {}, areas::Value<&S::WaitingLocks>},
    {"pg_locks_granted_total", "Total number of granted locks", {}, areas::Value<&S::GrantedLocks>},
    {"pg_locks_total", "Total number of locks", {}, areas::Value<&S::TotalLocks>},
};

}  // namespace

namespace metrics {

PgLocksExporter::PgLocksExporter(const AreaContext& ctx)
    : Area(ctx), metrics(areas::NewGauges<S>(kGauges)) {}

bool PgLocksExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [stats, err] = collector::ScrapePgLocks(run);
  // Failures inside are absorbed: the area still sends what it read; `err` is the first one.
  const size_t sent = areas::SendGauges(sink, metrics, stats, instance, uri);
  LOG_DEBUG("Successfully exported {} pg_locks metrics (total: {} locks, waiting: {}, granted: {})",
            sent, stats.TotalLocks, stats.WaitingLocks, stats.GrantedLocks);
  return err.ok();
}

std::unique_ptr<PgLocksExporter> NewPgLocksExporter(const AreaContext& ctx) {
  return std::make_unique<PgLocksExporter>(ctx);
}

}  // namespace metrics
