// The replication slots area: per slot, whether it is active, the WAL it retains and how much
// more may be written before it is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/area.h"
#include "areas/gauges.h"
#include "areas/probed_once.h"
#include "areas/wal_names.h"
#include "base/result.h"
#include "collector/wal_functions.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace model {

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

inline PgReplicationSlotsStat NewPgReplicationSlotsStat() {
  return PgReplicationSlotsStat{};
}

}  // namespace model

namespace collector {

// Whether pg_replication_slots has the safe_wal_size column (PostgreSQL 13+).
base::Result<bool> ProbeSlotsSafeWalSize(velmora::DB& db);

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(
    velmora::DB& db, bool with_safe_wal_size, WalFunctions fns = WalFunctions::kWal);
// The same, probing for the column first.
std::pair<model::PgReplicationSlotsStat, base::Status> ScrapePgReplicationSlots(velmora::DB& db);

}  // namespace collector

namespace metrics {

class PgReplicationSlotsExporter : public Area {
 public:
  explicit PgReplicationSlotsExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  using Area::Collect;
  // A slot whose safe WAL size is not reported has no sample of that family.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  areas::Gauges<model::PgReplicationSlotsStat> metrics;
  // Whether the server has safe_wal_size, and its WAL function names.
  ProbedOnce<bool> safeWalSize;
  WalNamesOnce functions;
};

std::unique_ptr<PgReplicationSlotsExporter> NewPgReplicationSlotsExporter(const AreaContext& ctx);

}  // namespace metrics
