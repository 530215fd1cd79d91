// The locks area's SQL: locks by type, mode, state and database, and their totals.
#pragma once

#include <utility>

#include "base/result.h"
#include "model/pg_locks_record.h"
#include "velmora/db.h"

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgLocksStat, base::Status> ScrapePgLocks(velmora::DB& db);

base::Status collectLocksByType(velmora::DB& db, model::PgLocksStat& stats);
base::Status collectLocksByMode(velmora::DB& db, model::PgLocksStat& stats);
base::Status collectLocksByState(velmora::DB& db, model::PgLocksStat& stats);
base::Status collectLocksByDatabase(velmora::DB& db, model::PgLocksStat& stats);
base::Status collectTotalLocks(velmora::DB& db, model::PgLocksStat& stats);

}  // namespace collector
