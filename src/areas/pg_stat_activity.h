// The activity area, from pg_stat_activity: connections by state, database, user and wait event,
// long-running queries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/declaration.h"
#include "areas/gauges.h"
#include "areas/server_version.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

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

// The error is set when the state, database or user step fails (the later steps then do not
// run); the record is returned in every case.
std::pair<PgStatActivity, base::Status> ScrapePgStatActivity(velmora::DB& db);

// The steps count the rows `counted` names (every row but the exporter's own, on Velmora).
base::Status collectConnectionsByState(velmora::DB& db, PgStatActivity& stats,
                                       areas::Counted counted = areas::Counted::kEveryRow);
// The last three absorb their own failures and always succeed.
base::Status collectWaitEventStats(velmora::DB& db, PgStatActivity& stats,
                                   areas::Counted counted = areas::Counted::kEveryRow);
base::Status collectLongRunningQueries(velmora::DB& db, PgStatActivity& stats,
                                       areas::Counted counted = areas::Counted::kEveryRow);
base::Status collectTotalConnections(velmora::DB& db, PgStatActivity& stats,
                                     areas::Counted counted = areas::Counted::kEveryRow);

// The area as the exporter runs it.
extern const Declaration<PgStatActivity> kActivityArea;

}  // namespace areas
