/*
 * Reads one record per replication slot and publishes up to three gauges for each, labelled by
 * slot name, type and database. The scrape needs two facts about the server, whether the
 * safe_wal_size column exists and which WAL function names apply; readSlots takes both from the
 * shared SlotsProbed, while the overload that takes just the connection probes the column itself
 * on each call. A failed probe does not stop the read: the slots are still fetched without the
 * column, and the failure shows in the outcome or status.
 */
#include "areas/pg_replication_slots.h"

#include <array>
#include <string>
#include <string_view>

#include "areas/declaration.h"
#include "areas/read_rows.h"
#include "logger/logger.h"

namespace areas {

namespace {

// The regclass cast raises an error if the relation cannot be found, so that case arrives as a
// failed probe and not as 0. Dropped columns keep their row in pg_attribute, hence the last
// condition.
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
// Used where safe_wal_size is absent, since naming a missing column would fail the whole
// statement. It must return the same columns in the same order as kSlotsSQL, because one Scan call
// serves both. A slot with a NULL restart_lsn gives a NULL difference, which COALESCE turns into
// 0, and GREATEST lifts a negative difference, say -16, to 0.
constexpr std::string_view kSlotsNoSafeWalSizeSQL =
    "SELECT slot_name, slot_type, COALESCE(database, '') AS database, active, "
    "GREATEST(COALESCE(pg_wal_lsn_diff(CASE WHEN pg_is_in_recovery() THEN "
    "pg_last_wal_receive_lsn() ELSE pg_current_wal_lsn() END, restart_lsn), 0), 0)::float8 AS "
    "retained_wal_bytes, NULL::float8 AS safe_wal_size FROM pg_replication_slots "
    "ORDER BY slot_name";

}  // namespace

// Keeps "no such column" (false) apart from "could not ask" (an error), so that callers can treat
// a failed probe as not yet answered.
base::Result<bool> ProbeSlotsSafeWalSize(velmora::DB& db) {
  int64_t n = 0;
  if (auto st = db.QueryRow(kSafeWalSizeColumnSQL, {}, &n); !st.ok()) {
    LOG_DEBUG("Failed to query safe_wal_size column: {}", st.error().message);
    return std::move(st).error();
  }
  LOG_DEBUG("pg_replication_slots safe_wal_size column present: {}", n > 0);
  return n > 0;
}

std::pair<PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(velmora::DB& db,
                                                                         bool with_safe_wal_size,
                                                                         WalFunctions fns) {
  LOG_DEBUG("Starting pg_replication_slots collection");
  auto stats = PgReplicationSlotsStat{};
  auto st = ReadRows(db, InServerForm(with_safe_wal_size ? kSlotsSQL : kSlotsNoSafeWalSizeSQL, fns),
                     {"Failed to query replication slots", "Failed to scan replication slot row",
                      "Failed to query replication slots"},
                     [&](velmora::Rows& rows) {
                       // A new slot for each row, so an optional set by one row cannot carry over
                       // into the next.
                       PgReplicationSlot s;
                       auto read = rows.Scan(&s.SlotName, &s.SlotType, &s.Database, &s.Active,
                                             &s.RetainedWalBytes, &s.SafeWalSizeBytes);
                       // A slot is stored once all its columns were read; the scan status goes
                       // back to ReadRows either way.
                       if (read.ok()) stats.Slots.push_back(std::move(s));
                       return read;
                     });
  // Slots read before the failure travel back with the error.
  if (!st.ok()) return {std::move(stats), std::move(st)};
  LOG_DEBUG("Successfully collected pg_replication_slots data: {} slots", stats.Slots.size());
  return {std::move(stats), std::move(st)};
}

std::pair<PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(velmora::DB& db) {
  auto with = ProbeSlotsSafeWalSize(db);
  if (!with.ok()) {
    // With the column's presence unknown, the statement without it is chosen, as it works in both
    // cases. The probe's error is returned in place of this read's own status, because it came
    // first.
    auto [stats, st] = ScrapePgReplicationSlots(db, false);
    return {std::move(stats), std::move(with).error()};
  }
  return ScrapePgReplicationSlots(db, *with);
}

namespace {

using S = PgReplicationSlotsStat;
using Slot = PgReplicationSlot;

// Every family of a slot carries its name, type and database, in this order.
template <auto V>
constexpr areas::Source<S> kPerSlot =
    areas::PerRow<&S::Slots, V, &Slot::SlotName, &Slot::SlotType, &Slot::Database>;
// Matched by position with the key members in kPerSlot: "slot_name" with SlotName, "slot_type"
// with SlotType, "database" with Database. Reordering one list without the other would put values
// under the wrong label.
constexpr std::array<const char*, 3> kSlotLabels = {"slot_name", "slot_type", "database"};

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = kPerSlot<&Slot::Active>, .family = "pg_replication_slot_active", .help = "Whether the replication slot is in use by a consumer (1) or not (0)", .labels = kSlotLabels},
    {.value = kPerSlot<&Slot::RetainedWalBytes>, .family = "pg_replication_slot_retained_wal_bytes", .help = "WAL retained by the replication slot, from its restart_lsn to the current WAL position, in bytes", .labels = kSlotLabels},
    {.value = kPerSlot<&Slot::SafeWalSizeBytes>, .family = "pg_replication_slot_safe_wal_size_bytes", .help = "WAL that can still be written before the replication slot is in danger of losing its reserved WAL, in bytes", .labels = kSlotLabels},
};
// clang-format on

Outcome readSlots(velmora::DB& db, S& s, const SlotsProbed& probed) {
  // Holds the first probe failure: the column probe's error wins, and the one from the function
  // names is kept only if the column probe succeeded.
  base::Status probe;
  // A failed probe is asked again on the next scrape; this one goes without what it would tell.
  auto with = probed.safeWalSize.Get([&] { return ProbeSlotsSafeWalSize(db); });
  if (!with.ok()) probe = with.error();
  auto fns = probed.functions.Get(db);
  if (!fns.ok() && probe.ok()) probe = fns.error();
  // A failed column probe counts as false here, which leaves SafeWalSizeBytes unset for the slots
  // of this scrape.
  auto [stats, err] = ScrapePgReplicationSlots(db, with.ok() && *with, WalNamesOnce::Or(fns));
  // Replaces the previous slots even when the read failed, so slots of an earlier scrape are not
  // sent again.
  s = std::move(stats);
  // Good only if both probes and the read succeeded. A scrape that read all its slots but lost a
  // probe is therefore still marked as failed.
  return {probe.ok() && err.ok()};
}

}  // namespace

// A slot whose safe WAL size is unset has no sample of that family.
const Declaration<S, None, SlotsProbed> kReplicationSlotsArea{
    .area = {"replication_slots", "Collecting replication slot metrics",
             "Replication slot metrics collection completed in {}"},
    .read = readSlots,
    .families = kFamilies,
    .sent =
        [](const S& stats, size_t sent) {
          LOG_DEBUG("Successfully exported {} pg_replication_slots metrics for {} slots", sent,
                    stats.Slots.size());
        },
};

}  // namespace areas
