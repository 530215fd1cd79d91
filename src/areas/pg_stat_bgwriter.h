// The background writer area: pg_stat_bgwriter's server-wide checkpoint and buffer counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "areas/declaration.h"
#include "areas/row.h"
#include "areas/table.h"
#include "velmora/db.h"

namespace areas {

struct PgStatBgwriter {
  int64_t CheckpointsTimed = 0;
  int64_t CheckpointsReq = 0;
  double CheckpointWriteTime = 0;  // milliseconds
  double CheckpointSyncTime = 0;   // milliseconds
  int64_t BuffersCheckpoint = 0;
  int64_t BuffersClean = 0;
  int64_t MaxwrittenClean = 0;
  int64_t BuffersBackend = 0;
  int64_t BuffersBackendFsync = 0;
  int64_t BuffersAlloc = 0;
  std::optional<Instant> StatsReset;
};

// Reads the one row of pg_stat_bgwriter; every path ends with a record (failures show as
// zeros).
PgStatBgwriter ScrapePgStatBgwriter(velmora::DB& db);

// The area as the exporter runs it.
extern const Declaration<PgStatBgwriter, PgStatBgwriter> kBgwriterArea;

}  // namespace areas
