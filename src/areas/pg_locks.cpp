/*
 * Counts the server's locks by type, mode, state and database, adds three totals, and declares the
 * gauges that carry them. ScrapePgLocks probes for the view, then runs the statements of kGrouped
 * through collectGrouped, which fills the map each entry points at; the state entry also fills the
 * waiting and granted totals. The type statement acts as a gate: if it fails, neither the other
 * groupings nor the total are asked for. A record comes back on every path, with zeros and empty
 * maps for what was not read, next to a status the caller must look at separately.
 */
#include "areas/pg_locks.h"

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "areas/declaration.h"
#include "areas/first_error.h"
#include "areas/name_counts.h"
#include "logger/logger.h"

namespace areas {

namespace {

// information_schema.tables lists views as well as tables, so pg_locks can be found there. The
// name is matched without a schema, so the count may exceed 1; the caller compares it with 0 for
// that reason.
constexpr std::string_view kExistsSQL =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_locks'";
// Grouping is on the raw column, so NULLs form one group of their own, which COALESCE then names
// 'unknown'.
constexpr std::string_view kByTypeSQL =
    "SELECT COALESCE(locktype, 'unknown') as locktype, COUNT(*) as count FROM pg_locks GROUP BY "
    "locktype";
constexpr std::string_view kByModeSQL =
    "SELECT COALESCE(mode, 'unknown') as mode, COUNT(*) as count FROM pg_locks GROUP BY mode";
// A state with no locks yields no row at all: with nothing waiting, only 'granted' comes back and
// WaitingLocks keeps its initial 0.
constexpr std::string_view kByStateSQL =
    "SELECT CASE WHEN granted THEN 'granted' ELSE 'waiting' END as state, COUNT(*) as count FROM "
    "pg_locks GROUP BY granted";
// Locks with a NULL database, such as those on transaction ids, are left out, so these counts can
// add up to less than the total. Locks on shared objects carry database 0, which matches no
// pg_database row; the LEFT JOIN keeps them and they count as 'unknown'.
constexpr std::string_view kByDatabaseSQL =
    "SELECT COALESCE(d.datname, 'unknown') as database_name, COUNT(*) as count FROM pg_locks l "
    "LEFT JOIN pg_database d ON l.database = d.oid WHERE l.database IS NOT NULL GROUP BY "
    "d.datname";
constexpr std::string_view kTotalSQL = "SELECT COUNT(*) FROM pg_locks";

using S = PgLocksStat;

// Copies the count of a state row into its scalar total. The two names must stay equal to the
// literals in kByStateSQL, or the totals stay 0 while the map still fills. Example: the row
// ("waiting", 3) sets WaitingLocks to 3, and collectGrouped then stores 3 under "waiting" in
// LocksByState.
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
  // A pointer to member lets the constexpr table name its destination before any record exists;
  // collectGrouped applies it to the record it is given.
  std::map<std::string, int64_t> S::*into;
  const char* collected = nullptr;  // the line with the row count; null: none
  // Extra step for each readable row, run before the row is stored; null when the map is enough.
  void (*also)(S&, const std::string&, int64_t) = nullptr;
};

// Position matters: ScrapePgLocks runs element 0 by itself and the rest from index 1, so putting
// another entry first changes whose failure stops the others.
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
        // Must come before the map store, which moves `name` away.
        if (g.also) g.also(stats, name, n);
        (stats.*g.into)[std::move(name)] = n;
        ++stored;
      },
      [&](const base::Error& e) { LOG_DEBUG("Failed to scan lock {} row: {}", g.by, e.message); });
  // Rows stored before the failure stay in the map; nothing is rolled back.
  if (!st.ok()) {
    LOG_DEBUG("Failed to query locks by {}: {}", g.by, st.error().message);
    return st;
  }
  // The format string comes from the table, so it cannot be checked at compile time; fmt::runtime
  // accepts that, and the string has to fit the single integer passed here.
  if (g.collected) LOG_DEBUG(fmt::runtime(g.collected), stored);
  return {};
}

base::Status collectTotalLocks(velmora::DB& db, S& stats) {
  LOG_DEBUG("Collecting total locks count");
  if (auto st = db.QueryRow(kTotalSQL, {}, &stats.TotalLocks); !st.ok()) {
    LOG_DEBUG("Failed to get total locks count: {}", st.error().message);
    // Puts the default back, so that a failed read cannot leave another value in the total.
    stats.TotalLocks = 0;
    return st;
  }
  LOG_DEBUG("Total locks count: {}", stats.TotalLocks);
  return {};
}

}  // namespace

std::pair<PgLocksStat, base::Status> ScrapePgLocks(velmora::DB& db) {
  LOG_DEBUG("Starting pg_locks collection");
  auto stats = PgLocksStat{};

  // Every failure is absorbed into default values; the first one is still reported.
  areas::FirstError first;
  int64_t tables = 0;
  // Two cases end the scrape here: the probe failed, or it succeeded and found no such view. The
  // inner test only picks the log line.
  if (auto st = db.QueryRow(kExistsSQL, {}, &tables); !st.ok() || tables == 0) {
    if (!st.ok() && db.IsConnectionFailure(st.error())) {
      // Nothing is known of the view; the statements after the probe would fail the same way.
      LOG_DEBUG("Failed to query locks by {}: {}", kGrouped[0].by, st.error().message);
    } else {
      LOG_DEBUG("pg_locks table does not exist, returning default values");
    }
    // When the view is merely absent, `st` is ok, so absence by itself is not noted as an error.
    first.Note(std::move(st));
    return {std::move(stats), std::move(first).Take()};
  }

  if (auto st = collectGrouped(db, kGrouped[0], stats); !st.ok()) {
    LOG_DEBUG("Failed to collect locks by {}: {}", kGrouped[0].by, st.error().message);
    first.Note(std::move(st));
  } else {
    LOG_DEBUG("Successfully collected locks by {}", kGrouped[0].by);
    // Starts at index 1 because element 0 has just run. These statements do not depend on one
    // another: a failure is noted and the loop goes on, so a failed mode query still leaves
    // states, databases and the total to be read.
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

namespace {

using S = PgLocksStat;

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::PerKey<&S::LocksByType>, .family = "pg_locks_by_type", .help = "Number of locks by lock type", .labels = {"locktype"}},
    {.value = areas::PerKey<&S::LocksByMode>, .family = "pg_locks_by_mode", .help = "Number of locks by lock mode", .labels = {"mode"}},
    {.value = areas::PerKey<&S::LocksByState>, .family = "pg_locks_by_state", .help = "Number of locks by lock state", .labels = {"state"}},
    {.value = areas::PerKey<&S::LocksByDatabase>, .family = "pg_locks_by_database", .help = "Number of locks by database", .labels = {"database"}},
    {.value = areas::Value<&S::WaitingLocks>, .family = "pg_locks_waiting_total", .help = "Total number of waiting locks"},
    {.value = areas::Value<&S::GrantedLocks>, .family = "pg_locks_granted_total", .help = "Total number of granted locks"},
    {.value = areas::Value<&S::TotalLocks>, .family = "pg_locks_total", .help = "Total number of locks"},
};
// clang-format on

}  // namespace

// Every failure is absorbed: what was read is sent, the three totals on every scrape.
const Declaration<S> kLocksArea{
    .area = {"locks", "Collecting pg_locks metrics", "Locks metrics collection completed in {}"},
    .read = Absorbing<ScrapePgLocks>,
    .families = kFamilies,
    .sent =
        [](const S& stats, size_t sent) {
          LOG_DEBUG(
              "Successfully exported {} pg_locks metrics (total: {} locks, waiting: {}, granted: "
              "{})",
              sent, stats.TotalLocks, stats.WaitingLocks, stats.GrantedLocks);
        },
};

}  // namespace areas
