// One reading of the background writer's server-wide counters.
#pragma once

#include <cstdint>
#include <optional>

#include "model/instant.h"

namespace model {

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

inline PgStatBgwriter NewPgStatBgwriter() {
  return PgStatBgwriter{};
}

}  // namespace model
