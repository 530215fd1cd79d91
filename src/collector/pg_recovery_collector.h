// The recovery area's SQL: whether the server is a standby and, on a standby, how far replay
// is behind what was received.
#pragma once

#include <utility>

#include "base/result.h"
#include "collector/wal_functions.h"
#include "model/pg_recovery_record.h"
#include "velmora/db.h"

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgRecoveryStat, base::Status> ScrapePgRecovery(
    velmora::DB& db, WalFunctions fns = WalFunctions::kWal);

}  // namespace collector
