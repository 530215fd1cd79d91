// The recovery area: whether the server is a standby and, on a standby, its replay lag.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/area.h"
#include "areas/gauges.h"
#include "areas/wal_names.h"
#include "base/result.h"
#include "collector/wal_functions.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace model {

struct PgRecoveryStat {
  bool Read = false;  // false when the server could not be asked: nothing is known
  bool IsStandby = false;
  // Set on a standby only.
  std::optional<double> ReplayDelaySeconds;
  std::optional<double> ReceiveReplayGapBytes;
};

inline PgRecoveryStat NewPgRecoveryStat() {
  return PgRecoveryStat{};
}

}  // namespace model

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgRecoveryStat, base::Status> ScrapePgRecovery(
    velmora::DB& db, WalFunctions fns = WalFunctions::kWal);

}  // namespace collector

namespace metrics {

class PgRecoveryExporter : public Area {
 public:
  explicit PgRecoveryExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  using Area::Collect;
  // The lag families are sent by a standby only.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  areas::Gauges<model::PgRecoveryStat> metrics;
  WalNamesOnce functions;
};

std::unique_ptr<PgRecoveryExporter> NewPgRecoveryExporter(const AreaContext& ctx);

}  // namespace metrics
