// The background writer area: pg_stat_bgwriter's server-wide checkpoint and buffer counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "areas/area.h"
#include "areas/table.h"
#include "base/result.h"
#include "model/instant.h"
#include "velmora/db.h"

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

namespace collector {

// Reads the one row of pg_stat_bgwriter; every path ends with a record (failures show as
// zeros).
base::Result<model::PgStatBgwriter> ScrapePgStatBgwriter(velmora::DB& db);

}  // namespace collector

namespace metrics {

// One baseMetrics per family, in table order.
using pgStatBgwriterMetrics = areas::Families<model::PgStatBgwriter>;

class PgStatBgwriterExporter : public Area {
 public:
  explicit PgStatBgwriterExporter(const AreaContext& ctx);

  using Area::Collect;
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  pgStatBgwriterMetrics metrics;
};

std::unique_ptr<PgStatBgwriterExporter> NewPgStatBgwriterExporter(const AreaContext& ctx);

}  // namespace metrics
