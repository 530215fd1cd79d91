// The activity area's SQL: connections by state, database, user and wait event, long-running
// queries and the total, always leaving out the exporter's own connection.
#pragma once

#include <utility>

#include "base/result.h"
#include "model/pg_stat_activity_record.h"
#include "velmora/db.h"

namespace collector {

// The error is set when the state, database or user step fails (the later steps then do not
// run); the record is returned in every case.
std::pair<model::PgStatActivity, base::Status> ScrapePgStatActivity(velmora::DB& db);

base::Status collectConnectionsByState(velmora::DB& db, model::PgStatActivity& stats);
base::Status collectConnectionsByDatabase(velmora::DB& db, model::PgStatActivity& stats);
base::Status collectConnectionsByUser(velmora::DB& db, model::PgStatActivity& stats);
// The last three absorb their own failures and always succeed.
base::Status collectWaitEventStats(velmora::DB& db, model::PgStatActivity& stats);
base::Status collectLongRunningQueries(velmora::DB& db, model::PgStatActivity& stats);
base::Status collectTotalConnections(velmora::DB& db, model::PgStatActivity& stats);

}  // namespace collector
