// The locks area, from pg_locks: locks by type, mode, state and database, and the three totals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/area.h"
#include "areas/gauges.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace model {

struct PgLocksStat {
  std::map<std::string, int64_t> LocksByType;
  std::map<std::string, int64_t> LocksByMode;
  std::map<std::string, int64_t> LocksByState;  // "granted", "waiting"
  std::map<std::string, int64_t> LocksByDatabase;
  int64_t WaitingLocks = 0;
  int64_t GrantedLocks = 0;
  int64_t TotalLocks = 0;
};

inline PgLocksStat NewPgLocksStat() {
  return PgLocksStat{};
}

}  // namespace model

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgLocksStat, base::Status> ScrapePgLocks(velmora::DB& db);

}  // namespace collector

namespace metrics {

class PgLocksExporter : public Area {
 public:
  explicit PgLocksExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  using Area::Collect;
  // The three totals are sent on every scrape.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  areas::Gauges<model::PgLocksStat> metrics;
};

std::unique_ptr<PgLocksExporter> NewPgLocksExporter(const AreaContext& ctx);

}  // namespace metrics
