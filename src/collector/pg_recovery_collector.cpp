#include "collector/pg_recovery_collector.h"

#include <string_view>

#include "logger/logger.h"

namespace collector {

namespace {

// The last replayed commit's age only means lag while received WAL waits for replay: a standby
// of an idle primary has an old timestamp but nothing to do.
constexpr std::string_view kRecoverySQL =
    "SELECT pg_is_in_recovery() AS is_standby, "
    "CASE WHEN NOT pg_is_in_recovery() THEN NULL "
    "WHEN pg_last_xact_replay_timestamp() IS NULL THEN 0 "
    "WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0 "
    "ELSE GREATEST(EXTRACT(EPOCH FROM (now() - pg_last_xact_replay_timestamp())), 0) "
    "END::float8 AS replay_delay_seconds, "
    "CASE WHEN NOT pg_is_in_recovery() THEN NULL "
    "ELSE GREATEST(COALESCE(pg_wal_lsn_diff(pg_last_wal_receive_lsn(), "
    "pg_last_wal_replay_lsn()), 0), 0) END::float8 AS receive_replay_gap_bytes";

}  // namespace

std::pair<model::PgRecoveryStat, base::Status> ScrapePgRecovery(velmora::DB& db, WalFunctions fns) {
  LOG_DEBUG("Starting pg_recovery collection");
  auto stats = model::NewPgRecoveryStat();
  if (auto st = db.QueryRow(InServerForm(kRecoverySQL, fns), {}, &stats.IsStandby,
                            &stats.ReplayDelaySeconds, &stats.ReceiveReplayGapBytes);
      !st.ok()) {
    LOG_DEBUG("Failed to query recovery status: {}", st.error().message);
    return {model::NewPgRecoveryStat(), std::move(st)};
  }
  stats.Read = true;
  LOG_DEBUG("Successfully collected pg_recovery data: standby {}, replay delay {}s, gap {} bytes",
            stats.IsStandby, stats.ReplayDelaySeconds.value_or(0),
            stats.ReceiveReplayGapBytes.value_or(0));
  return {std::move(stats), base::Status{}};
}

}  // namespace collector
