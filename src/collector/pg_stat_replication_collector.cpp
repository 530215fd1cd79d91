/*
 * Collects the connections listed in pg_stat_replication, keyed by what GetReplicationKey()
 * returns for each. The view is looked up first, then one statement brings all rows and each is
 * scanned into its own record. A failed lookup or query gives an empty collection and an
 * unreadable row is left out. The caller sees a successful result in these cases, and the cause
 * appears only in the debug log.
 */
#include "collector/pg_stat_replication_collector.h"

#include <optional>
#include <string>

#include "collector/time_field.h"
#include "logger/logger.h"

namespace collector {
namespace {

constexpr const char* kReplicationExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_replication'";

// EXTRACT(EPOCH ...) turns the lag intervals into seconds, so 00:00:01.5 becomes 1.5. A NULL lag
// becomes 0, so 0 can also mean that nothing was measured. The order of the columns must match the
// Scan call below.
constexpr const char* kReplicationQuery =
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

base::Result<model::PgStatReplicationCollection> ScrapePgStatReplication(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_replication collection");
  model::PgStatReplicationCollection c = model::NewPgStatReplicationCollection();
  int64_t exists = 0;
  if (!db.QueryRow(kReplicationExistsQuery, {}, &exists).ok() || exists == 0) {
    LOG_DEBUG("pg_stat_replication table does not exist, returning empty collection");
    return c;
  }
  LOG_DEBUG("Executing pg_stat_replication query");
  auto rows = db.Query(kReplicationQuery);
  if (!rows.ok()) {
    LOG_DEBUG("Failed to execute pg_stat_replication query: {}", rows.error().message);
    return c;
  }
  int64_t count = 0;
  // A stream that breaks off part-way keeps the rows read so far.
  while (rows->Next()) {
    model::PgStatReplication r = model::NewPgStatReplication();
    std::optional<std::string> backend_start;
    auto st = rows->Scan(&r.ApplicationName, &r.ClientAddr, &r.ClientHostname, &r.State,
                         &r.WriteLag, &r.FlushLag, &r.ReplayLag, &r.SentLsn, &r.WriteLsn,
                         &r.FlushLsn, &r.ReplayLsn, &backend_start);
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan replication statistics row: {}", st.error().message);
      continue;
    }
    // Without a usable start time BackendStart keeps its default and the connection is still
    // recorded.
    if (backend_start && !backend_start->empty()) {
      auto t = ParseRFC3339(*backend_start);
      if (t.ok()) {
        r.BackendStart = *t;
      } else {
        LOG_DEBUG("Failed to parse backend start time: {}", t.error().message);
      }
    }
    LOG_DEBUG(
        "Replication connection: app={}, client={}, state={}, write_lag={:.3f}s, "
        "flush_lag={:.3f}s, replay_lag={:.3f}s",
        r.ApplicationName, r.ClientAddr, r.State, r.WriteLag, r.FlushLag, r.ReplayLag);
    // The key is computed before r is moved from. If two connections share a key, the later row
    // replaces the earlier one, so the map can hold fewer entries than TotalReplicas.
    std::string key = r.GetReplicationKey();
    c.Replications.insert_or_assign(std::move(key), std::move(r));
    ++count;
  }
  // Rows with a repeated key count each time.
  c.TotalReplicas = count;
  LOG_DEBUG("Successfully collected pg_stat_replication data for {} replica connections",
            c.TotalReplicas);
  rows->Close();
  return c;
}

}  // namespace collector
