// The replication slots area's SQL: per slot, whether it is in use, the WAL it holds back and,
// from PostgreSQL 13 on, how much more WAL may be written before the slot is lost.
#pragma once

#include <utility>

#include "base/result.h"
#include "collector/wal_functions.h"
#include "model/pg_replication_slots_record.h"
#include "velmora/db.h"

namespace collector {

// Whether pg_replication_slots has the safe_wal_size column (PostgreSQL 13+).
base::Result<bool> ProbeSlotsSafeWalSize(velmora::DB& db);

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(
    velmora::DB& db, bool with_safe_wal_size, WalFunctions fns = WalFunctions::kWal);
// The same, probing for the column first.
std::pair<model::PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(velmora::DB& db);

}  // namespace collector
