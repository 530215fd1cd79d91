// The replication slots area's result record, made fresh for each scrape.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
