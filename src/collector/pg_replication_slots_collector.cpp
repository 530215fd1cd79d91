/*
 * Produces one record per row of pg_replication_slots, using one of two statements that differ
 * only in whether safe_wal_size is read or replaced by a constant NULL. The probe asks the catalog
 * which of them fits the server, and its answer selects the statement in the three-argument
 * overload. The one-argument overload chains both steps, while a caller that already holds a probe
 * result can pass it in and save the extra query. Errors travel beside the record, not in place of
 * it, so rows gathered before a failure still reach the caller.
 */
#include "collector/pg_replication_slots_collector.h"

#include <string>
#include <string_view>

#include "logger/logger.h"

namespace collector {

namespace {

// The regclass cast raises an error if the view cannot be found, so the probe then fails instead
// of counting 0.
constexpr std::string_view kSafeWalSizeColumnSQL =
    "SELECT COUNT(*) FROM pg_catalog.pg_attribute WHERE attrelid = "
    "'pg_replication_slots'::regclass AND attname = 'safe_wal_size' AND NOT "
    "attisdropped";

// A standby has no current insert position: the last received one stands in for it. Only the
// branch taken runs, so pg_current_wal_lsn() is never called in recovery.
constexpr std::string_view kSlotsSQL =
    "SELECT slot_name, slot_type, COALESCE(database, '') AS database, active, "
    "GREATEST(COALESCE(pg_wal_lsn_diff(CASE WHEN pg_is_in_recovery() THEN "
    "pg_last_wal_receive_lsn() ELSE pg_current_wal_lsn() END, restart_lsn), 0), 0)::float8 AS "
    "retained_wal_bytes, safe_wal_size::float8 AS safe_wal_size FROM pg_replication_slots "
    "ORDER BY slot_name";
// Keeps the same six columns in the same order as kSlotsSQL, because one Scan call serves both.
constexpr std::string_view kSlotsNoSafeWalSizeSQL =
    "SELECT slot_name, slot_type, COALESCE(database, '') AS database, active, "
    "GREATEST(COALESCE(pg_wal_lsn_diff(CASE WHEN pg_is_in_recovery() THEN "
    "pg_last_wal_receive_lsn() ELSE pg_current_wal_lsn() END, restart_lsn), 0), 0)::float8 AS "
    "retained_wal_bytes, NULL::float8 AS safe_wal_size FROM pg_replication_slots "
    "ORDER BY slot_name";

}  // namespace

base::Result<bool> ProbeSlotsSafeWalSize(velmora::DB& db) {
  int64_t n = 0;
  if (auto st = db.QueryRow(kSafeWalSizeColumnSQL, {}, &n); !st.ok()) {
    LOG_DEBUG("Failed to query safe_wal_size column: {}", st.error().message);
    return std::move(st).error();
  }
  LOG_DEBUG("pg_replication_slots safe_wal_size column present: {}", n > 0);
  return n > 0;
}

std::pair<model::PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(
    velmora::DB& db, bool with_safe_wal_size, WalFunctions fns) {
  LOG_DEBUG("Starting pg_replication_slots collection");
  auto stats = model::NewPgReplicationSlotsStat();
  // In both statements a slot without a restart_lsn, or one ahead of the position compared with,
  // reads as 0 retained bytes.
  auto rows = db.Query(InServerForm(with_safe_wal_size ? kSlotsSQL : kSlotsNoSafeWalSizeSQL, fns));
  if (!rows.ok()) {
    LOG_DEBUG("Failed to query replication slots: {}", rows.error().message);
    return {std::move(stats), std::move(rows).error()};
  }
  while (rows->Next()) {
    model::PgReplicationSlot s;
    auto st = rows->Scan(&s.SlotName, &s.SlotType, &s.Database, &s.Active, &s.RetainedWalBytes,
                         &s.SafeWalSizeBytes);
    if (!st.ok()) {
      LOG_DEBUG("Failed to scan replication slot row: {}", st.error().message);
      continue;
    }
    stats.Slots.push_back(std::move(s));
  }
  // A stream that breaks off part-way keeps the rows read so far.
  base::Status st = rows->Err();
  // The stream is closed in either case, but its close status counts only if reading reported no
  // error.
  if (auto closed = rows->CloseWithStatus(); st.ok()) st = std::move(closed);
  if (!st.ok()) {
    LOG_DEBUG("Failed to query replication slots: {}", st.error().message);
    return {std::move(stats), std::move(st)};
  }
  LOG_DEBUG("Successfully collected pg_replication_slots data: {} slots", stats.Slots.size());
  return {std::move(stats), std::move(st)};
}

std::pair<model::PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(velmora::DB& db) {
  auto with = ProbeSlotsSafeWalSize(db);
  // Without an answer the statement that does not name the column is used, and the probe's error
  // outranks whatever the scrape itself reports.
  if (!with.ok()) {
    auto [stats, st] = ScrapePgReplicationSlots(db, false);
    return {std::move(stats), std::move(with).error()};
  }
  return ScrapePgReplicationSlots(db, *with);
}

}  // namespace collector
