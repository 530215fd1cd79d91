// The replication slots area: per slot, whether it is active, the WAL it retains and how much
// more may be written before it is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/declaration.h"
#include "areas/gauges.h"
#include "areas/probed_once.h"
#include "areas/wal_functions.h"
#include "areas/wal_names.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

struct PgReplicationSlot {
  std::string SlotName;
  std::string SlotType;  // "physical", "logical"
  std::string Database;  // empty for physical slots
  bool Active = false;
  double RetainedWalBytes = 0;
  std::optional<double> SafeWalSizeBytes;  // unset where the server does not report it
};

struct PgReplicationSlotsStat {
  std::vector<PgReplicationSlot> Slots;
};

// Whether pg_replication_slots has the safe_wal_size column (PostgreSQL 13+).
base::Result<bool> ProbeSlotsSafeWalSize(velmora::DB& db);

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(
    velmora::DB& db, bool with_safe_wal_size, WalFunctions fns = WalFunctions::kWal);
// The same, probing for the column first.
std::pair<PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(velmora::DB& db);

// Facts learnt on the first scrape whose probe succeeds.
struct SlotsProbed {
  ProbedOnce<bool> safeWalSize;
  WalNamesOnce functions;
};

// The area as the exporter runs it.
extern const Declaration<PgReplicationSlotsStat, None, SlotsProbed> kReplicationSlotsArea;

}  // namespace areas
