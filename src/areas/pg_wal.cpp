/*
 * Reads the server's WAL position and the archiver's statistics into one record, which goes out as
 * five families without labels. The position takes two steps, since the recovery state decides
 * which function may be called; the archiver query depends on neither. ScrapePgWal runs both
 * collectors even when the first fails and returns the first error beside the record. readWal gets
 * the function names from the WalNamesOnce it is handed, whereas the one-argument ScrapePgWal
 * probes for them on each call.
 */
#include "areas/pg_wal.h"

#include <string_view>
#include <tuple>

#include "areas/declaration.h"
#include "areas/first_error.h"
#include "logger/logger.h"

namespace areas {

namespace {

constexpr std::string_view kInRecoverySQL = "SELECT pg_is_in_recovery()";
// float8: an LSN goes up to 2^64, past bigint.
constexpr std::string_view kCurrentWalSQL =
    "SELECT (pg_current_wal_lsn() - '0/0'::pg_lsn)::float8 as position_bytes";
// The replay function gives null on a server that has replayed nothing, which is read as position
// 0.
constexpr std::string_view kReplayWalSQL =
    "SELECT COALESCE((pg_last_wal_replay_lsn() - '0/0'::pg_lsn)::float8, 0) as position_bytes";
// Older servers use the xlog and location names for the same functions. The distance from 0/0 is
// the position in bytes: 1/10 is 2^32 + 16, or 4294967312. As float8 it is exact up to 2^53 and
// rounded beyond.
constexpr std::string_view kCurrentXlogSQL =
    "SELECT pg_xlog_location_diff(pg_current_xlog_location(), '0/0')::float8 as position_bytes";
constexpr std::string_view kReplayXlogSQL =
    "SELECT COALESCE(pg_xlog_location_diff(pg_last_xlog_replay_location(), '0/0')::float8, 0) "
    "as position_bytes";
// An archiver that has never succeeded or never failed has a null time, and so has its epoch;
// COALESCE makes that 0, the "never" of the record.
constexpr std::string_view kArchiverSQL =
    "SELECT archived_count, failed_count, "
    "COALESCE(EXTRACT(EPOCH FROM last_archived_time)::float8, 0) as last_archived_time, "
    "COALESCE(EXTRACT(EPOCH FROM last_failed_time)::float8, 0) as last_failed_time "
    "FROM pg_stat_archiver";

}  // namespace

base::Status collectWalPosition(velmora::DB& db, WalFunctions fns, PgWalStat& stats) {
  LOG_DEBUG("Collecting WAL position");
  // On a standby the insert position functions fail: its position is what it has replayed.
  if (auto st = db.QueryRow(kInRecoverySQL, {}, &stats.InRecovery); !st.ok()) {
    LOG_DEBUG("Failed to query recovery state: {}", st.error().message);
    // Without the recovery state no position statement can be chosen, so PositionBytes stays as
    // the caller passed it.
    stats.InRecovery = false;
    return st;
  }
  const bool wal = fns == WalFunctions::kWal;
  // If a standby is promoted between the two queries, the replay function still answers, with the
  // last position replayed.
  std::string_view sql = stats.InRecovery ? (wal ? kReplayWalSQL : kReplayXlogSQL)
                                          : (wal ? kCurrentWalSQL : kCurrentXlogSQL);
  if (auto st = db.QueryRow(sql, {}, &stats.PositionBytes); !st.ok()) {
    LOG_DEBUG("Failed to query WAL position: {}", st.error().message);
    // InRecovery keeps the value just read, so a standby whose position query failed is recorded
    // as in recovery at 0.
    stats.PositionBytes = 0;
    return st;
  }
  LOG_DEBUG("WAL position: {} bytes ({})", stats.PositionBytes,
            stats.InRecovery ? "replayed" : "current");
  return {};
}

base::Status collectArchiver(velmora::DB& db, PgWalStat& stats) {
  LOG_DEBUG("Collecting archiver statistics");
  auto st = db.QueryRow(kArchiverSQL, {}, &stats.ArchivedCount, &stats.FailedCount,
                        &stats.LastArchivedTime, &stats.LastFailedTime);
  if (!st.ok()) {
    LOG_DEBUG("Failed to query pg_stat_archiver: {}", st.error().message);
    // One row fills all four fields, so they are reset together and no mix of read and default
    // values remains.
    stats.ArchivedCount = stats.FailedCount = 0;
    stats.LastArchivedTime = stats.LastFailedTime = 0;
    return st;
  }
  return {};
}

std::pair<PgWalStat, base::Status> ScrapePgWal(velmora::DB& db, WalFunctions fns) {
  LOG_DEBUG("Starting WAL collection");
  auto stats = PgWalStat{};
  areas::FirstError first;
  // The order decides which error is reported: if both collectors fail, the caller sees the one
  // from the position.
  first.Note(collectWalPosition(db, fns, stats));
  first.Note(collectArchiver(db, stats));
  LOG_DEBUG(
      "Successfully collected WAL data: position={} bytes, in_recovery={}, archived={}, "
      "failed={}",
      stats.PositionBytes, stats.InRecovery, stats.ArchivedCount, stats.FailedCount);
  return {std::move(stats), std::move(first).Take()};
}

std::pair<PgWalStat, base::Status> ScrapePgWal(velmora::DB& db) {
  auto fns = ProbeWalFunctions(db);
  if (!fns.ok()) {
    // The other overload logs this line itself, so it is repeated only on the path that never gets
    // there.
    LOG_DEBUG("Starting WAL collection");
    return {PgWalStat{}, std::move(fns).error()};
  }
  return ScrapePgWal(db, *fns);
}

namespace {

using S = PgWalStat;

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::Value<&S::PositionBytes>, .family = "pg_wal_position_bytes", .help = "Current WAL position in bytes (replayed position on a standby)"},
    {.value = areas::Value<&S::ArchivedCount>, .family = "pg_stat_archiver_archived_count_total", .help = "Number of WAL files successfully archived"},
    {.value = areas::Value<&S::FailedCount>, .family = "pg_stat_archiver_failed_count_total", .help = "Number of failed attempts to archive WAL files"},
    {.value = areas::Value<&S::LastArchivedTime>, .family = "pg_stat_archiver_last_archived_time", .help = "Time of the last successful archive operation in Unix seconds (0 if never)"},
    {.value = areas::Value<&S::LastFailedTime>, .family = "pg_stat_archiver_last_failed_time", .help = "Time of the last failed archive operation in Unix seconds (0 if never)"},
};
// clang-format on

// Without the function names nothing can be asked; the families still go out at their defaults.
Outcome readWal(velmora::DB& db, S& s, const WalNamesOnce& functions) {
  auto fns = functions.Get(db);
  if (!fns.ok()) return {false};
  auto [stats, err] = ScrapePgWal(db, *fns);
  // The record is taken over whatever the status, so archiver counters survive a failed position
  // query and the reverse.
  s = std::move(stats);
  return {err.ok()};
}

}  // namespace

const Declaration<S, None, WalNamesOnce> kWalArea{
    .area = {"wal", "Collecting WAL and archiver metrics",
             "WAL and archiver metrics collection completed in {}"},
    .read = readWal,
    .families = kFamilies,
    .sent =
        [](const S& stats, size_t sent) {
          LOG_DEBUG(
              "Successfully exported {} WAL metrics (position: {} bytes, archived: {}, failed: {})",
              sent, stats.PositionBytes, stats.ArchivedCount, stats.FailedCount);
        },
};

}  // namespace areas
