// The activity area, from pg_stat_activity: connections by state, database, user and wait event,
// long-running queries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/area.h"
#include "areas/gauges.h"
#include "areas/server_version.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace model {

struct PgStatActivity {
  int64_t ActiveConnections = 0;
  int64_t IdleConnections = 0;
  int64_t IdleInTransactionConnections = 0;
  int64_t WaitingConnections = 0;
  int64_t OtherConnections = 0;  // every other state, NULL included
  std::map<std::string, int64_t> ConnectionsByDatabase;
  std::map<std::string, int64_t> ConnectionsByUser;
  std::map<std::string, int64_t> WaitEventStats;
  int64_t LongRunningQueries = 0;
  double OldestQueryDuration = 0;  // seconds
  int64_t TotalConnections = 0;
};

inline PgStatActivity NewPgStatActivity() {
  return PgStatActivity{};
}

}  // namespace model

namespace collector {

// The error is set when the state, database or user step fails (the later steps then do not
// run); the record is returned in every case.
std::pair<model::PgStatActivity, base::Status> ScrapePgStatActivity(velmora::DB& db);

// The steps count the rows `counted` names (every row but the exporter's own, on Velmora).
base::Status collectConnectionsByState(velmora::DB& db, model::PgStatActivity& stats,
                                       areas::Counted counted = areas::Counted::kEveryRow);
// The last three absorb their own failures and always succeed.
base::Status collectWaitEventStats(velmora::DB& db, model::PgStatActivity& stats,
                                   areas::Counted counted = areas::Counted::kEveryRow);
base::Status collectLongRunningQueries(velmora::DB& db, model::PgStatActivity& stats,
                                       areas::Counted counted = areas::Counted::kEveryRow);
base::Status collectTotalConnections(velmora::DB& db, model::PgStatActivity& stats,
                                     areas::Counted counted = areas::Counted::kEveryRow);

}  // namespace collector

namespace metrics {

class PgStatActivityExporter : public Area {
 public:
  explicit PgStatActivityExporter(const AreaContext& ctx);

  void Describe(std::vector<expo::DescPtr>& /*out*/) const {}
  using Area::Collect;
  // A failed state, database or user query sends nothing of this area.
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  areas::Gauges<model::PgStatActivity> metrics;
};

std::unique_ptr<PgStatActivityExporter> NewPgStatActivityExporter(const AreaContext& ctx);

}  // namespace metrics
