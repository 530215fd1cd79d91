#include "areas/pg_recovery.h"

#include <string_view>

#include "areas/declaration.h"
#include "logger/logger.h"

namespace areas {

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

std::pair<PgRecoveryStat, base::Status> ScrapePgRecovery(velmora::DB& db, WalFunctions fns) {
  LOG_DEBUG("Starting pg_recovery collection");
  auto stats = PgRecoveryStat{};
  if (auto st = db.QueryRow(InServerForm(kRecoverySQL, fns), {}, &stats.IsStandby,
                            &stats.ReplayDelaySeconds, &stats.ReceiveReplayGapBytes);
      !st.ok()) {
    LOG_DEBUG("Failed to query recovery status: {}", st.error().message);
    return {PgRecoveryStat{}, std::move(st)};
  }
  stats.Read = true;
  LOG_DEBUG("Successfully collected pg_recovery data: standby {}, replay delay {}s, gap {} bytes",
            stats.IsStandby, stats.ReplayDelaySeconds.value_or(0),
            stats.ReceiveReplayGapBytes.value_or(0));
  return {std::move(stats), base::Status{}};
}

namespace {

using S = PgRecoveryStat;

// The lag members are set on a standby only: a primary sends no sample of them.
// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::Value<&S::IsStandby>, .family = "pg_recovery_is_standby", .help = "Whether the server is a standby in recovery (1) or a primary (0)"},
    {.value = areas::Value<&S::ReplayDelaySeconds>, .family = "pg_recovery_replay_delay_seconds", .help = "Age of the last transaction replayed on the standby while received WAL waits for replay, 0 when replay has caught up, in seconds"},
    {.value = areas::Value<&S::ReceiveReplayGapBytes>, .family = "pg_recovery_receive_replay_gap_bytes", .help = "WAL received by the standby but not yet replayed, in bytes"},
};
// clang-format on

Outcome readRecovery(velmora::DB& db, S& s, const WalNamesOnce& functions) {
  // Without an answer the newer names are tried; the probe is asked again next time.
  auto fns = functions.Get(db);
  auto [stats, err] = ScrapePgRecovery(db, WalNamesOnce::Or(fns));
  if (!fns.ok()) err = fns.error();
  // Unread, the role is unknown: a 0 would claim a primary.
  if (!stats.Read) return {false, Outcome::Send::kNothing};
  s = std::move(stats);
  return {err.ok()};
}

}  // namespace

const Declaration<S, None, WalNamesOnce> kRecoveryArea{
    .area = {"recovery", "Collecting recovery metrics",
             "Recovery metrics collection completed in {}"},
    .read = readRecovery,
    .families = kFamilies,
    .sent = [](const S&,
               size_t sent) { LOG_DEBUG("Successfully exported {} pg_recovery metrics", sent); },
};

}  // namespace areas
