// The WAL and archiving area's SQL: the WAL position (written on a primary, replayed on a
// standby) and the archiver's counters and times.
#pragma once

#include <utility>

#include "base/result.h"
#include "collector/wal_functions.h"
#include "model/pg_wal_record.h"
#include "velmora/db.h"

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgWalStat, base::Status> ScrapePgWal(velmora::DB& db, WalFunctions fns);
// The same, probing the function names first.
std::pair<model::PgWalStat, base::Status> ScrapePgWal(velmora::DB& db);

base::Status collectWalPosition(velmora::DB& db, WalFunctions fns, model::PgWalStat& stats);
base::Status collectArchiver(velmora::DB& db, model::PgWalStat& stats);

}  // namespace collector
