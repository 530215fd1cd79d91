// The WAL and archiving area: the WAL position as a byte count (its rate is the WAL rate) and
// the archiver's counters and last success and failure times.
#pragma once

#include <cstdint>
#include <memory>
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

struct PgWalStat {
  bool InRecovery = false;
  // Bytes from 0/0 to the current insert position, or to the replayed one on a standby.
  double PositionBytes = 0;
  int64_t ArchivedCount = 0;
  int64_t FailedCount = 0;
  double LastArchivedTime = 0;  // Unix seconds, 0 when never
  double LastFailedTime = 0;    // Unix seconds, 0 when never
};

inline PgWalStat NewPgWalStat() {
  return PgWalStat{};
}

}  // namespace model

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgWalStat, base::Status> ScrapePgWal(velmora::DB& db, WalFunctions fns);
// The same, probing the function names first.
std::pair<model::PgWalStat, base::Status> ScrapePgWal(velmora::DB& db);

base::Status collectWalPosition(velmora::DB& db, WalFunctions fns, model::PgWalStat& stats);
base::Status collectArchiver(velmora::DB& db, model::PgWalStat& stats);

}  // namespace collector

namespace metrics {

class PgWalExporter : public Area {
 public:
  explicit PgWalExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  using Area::Collect;
  // All five families are sent on every scrape.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  areas::Gauges<model::PgWalStat> metrics;
  WalNamesOnce functions;
};

std::unique_ptr<PgWalExporter> NewPgWalExporter(const AreaContext& ctx);

}  // namespace metrics
