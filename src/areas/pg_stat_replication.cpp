/*
 * Turns each row of pg_stat_replication into a record with its lags in seconds, and counts the
 * rows. ReadViewRows takes the existence query and the one full statement, and hands each row to a
 * callback that completes the record, logs it and moves it into a map under its replication key.
 * The area declaration then emits the lags and start time per record and the total once per
 * collection.
 */
#include "areas/pg_stat_replication.h"

#include <string>
#include <vector>

#include "areas/declaration.h"
#include "areas/fallback.h"
#include "logger/logger.h"

namespace areas {
namespace {

using R = PgStatReplication;

// The statement reads every row, in this order. The lag families carry all three own labels,
// the start time the first two.
// clang-format off
constexpr areas::Row<R> kColumns[] = {
    {"application_name", &R::ApplicationName},
    {"client_addr", &R::ClientAddr},
    {"client_hostname", &R::ClientHostname},
    {"state", &R::State},
    {"write_lag", &R::WriteLag, "pg_stat_replication_write_lag_seconds", "Time elapsed between flushing recent WAL locally and receiving notification that this standby server has written it"},
    {"flush_lag", &R::FlushLag, "pg_stat_replication_flush_lag_seconds", "Time elapsed between flushing recent WAL locally and receiving notification that this standby server has written and flushed it"},
    {"replay_lag", &R::ReplayLag, "pg_stat_replication_replay_lag_seconds", "Time elapsed between flushing recent WAL locally and receiving notification that this standby server has written, flushed and applied it"},
    {"sent_lsn", &R::SentLsn},
    {"write_lsn", &R::WriteLsn},
    {"flush_lsn", &R::FlushLsn},
    {"replay_lsn", &R::ReplayLsn},
    {"backend_start", &R::BackendStart, "pg_stat_replication_backend_start_time", "Time when this process was started", areas::Fallback::kNone, {"application_name", "client_addr"}},
};
// clang-format on

constexpr std::string_view kReplicationExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_replication'";

// EXTRACT(EPOCH ...) turns a lag interval into seconds, so 00:00:01.5 becomes 1.5. A NULL lag
// becomes 0 and cannot be told from a real zero. Casting client_addr to text keeps the netmask
// length, so a single IPv4 host ends in /32 in the label. backend_start has no COALESCE and may
// arrive as NULL.
constexpr std::string_view kReplicationQuery =
    "SELECT COALESCE(application_name, 'unknown') as application_name, "
    "COALESCE(client_addr::text, 'unknown') as client_addr, "
    "COALESCE(client_hostname, 'unknown') as client_hostname, "
    "COALESCE(state, 'unknown') as state, "
    "COALESCE(EXTRACT(EPOCH FROM write_lag), 0) as write_lag, "
    "COALESCE(EXTRACT(EPOCH FROM flush_lag), 0) as flush_lag, "
    "COALESCE(EXTRACT(EPOCH FROM replay_lag), 0) as replay_lag, "
    "COALESCE(sent_lsn::text, '') as sent_lsn, COALESCE(write_lsn::text, '') as write_lsn, "
    "COALESCE(flush_lsn::text, '') as flush_lsn, COALESCE(replay_lsn::text, '') as replay_lsn, "
    "backend_start FROM pg_stat_replication";

}  // namespace

PgStatReplicationCollection ScrapePgStatReplication(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_replication collection");
  PgStatReplicationCollection c;
  // Kept apart from the map because its size loses repeated keys: three rows of which two share a
  // key leave two records but a total of 3.
  int64_t count = 0;
  const bool read = areas::ReadViewRows(
      db, areas::Table<R>(kColumns), "pg_stat_replication", kReplicationExistsQuery,
      kReplicationQuery, "Failed to scan replication statistics row",
      [&](areas::RowScan<R>& scan, R& r) {
        // Completes the record, so it has to run before r is logged and moved away. A start time
        // that cannot be parsed is only logged; the row is still stored and counted.
        scan.Finish([](const areas::Row<R>&, const base::Error& e) {
          LOG_DEBUG("Failed to parse backend start time: {}", e.message);
        });
        LOG_DEBUG(
            "Replication connection: app={}, client={}, state={}, write_lag={:.3f}s, "
            "flush_lag={:.3f}s, replay_lag={:.3f}s",
            r.ApplicationName, r.ClientAddr, r.State, r.WriteLag, r.FlushLag, r.ReplayLag);
        // Built before the move below, while r still holds its strings.
        std::string key = r.GetReplicationKey();
        c.Replications.insert_or_assign(std::move(key), std::move(r));
        ++count;
      });
  // On this path the total is not assigned, and whatever the callback already stored stays in the
  // collection.
  if (!read) return c;
  // Rows with a repeated key count each time.
  c.TotalReplicas = count;
  LOG_DEBUG("Successfully collected pg_stat_replication data for {} replica connections",
            c.TotalReplicas);
  return c;
}

namespace {

using C = PgStatReplicationCollection;

// Sent on every scrape, so that "no standby" reads as 0 rather than as a missing series.
// clang-format off
constexpr Row<C> kTotal[] = {
    {.value = Value<&C::TotalReplicas>, .family = "pg_stat_replication_total_replicas", .help = "Total number of replication connections"},
};
// clang-format on

constexpr Statement kStatements[] = {{"full", kReplicationQuery}};

}  // namespace

// State is a label of the lag families, so a standby going from catchup to streaming continues
// under a new series, while its start time, labelled by name and address only, keeps the old one.
// The four LSN columns have no family and stay in the record.
const Declaration<C, R> kReplicationArea{
    .area = {"replication", "Collecting pg_stat_replication metrics",
             "Replication metrics collection completed in {}"},
    .read = Delivering<ScrapePgStatReplication>,
    .families = kTotal,
    .rows = kColumns,
    .labels = {{{"application_name", &R::ApplicationName},
                {"client_addr", &R::ClientAddr},
                {"state", &R::State}}},
    .records = &detail::Rows<&C::Replications>,
    .statements = kStatements,
};

}  // namespace areas
