// The WAL and archiving area: the WAL position as a byte count (its rate is the WAL rate) and
// the archiver's counters and last success and failure times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/declaration.h"
#include "areas/gauges.h"
#include "areas/wal_functions.h"
#include "areas/wal_names.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

struct PgWalStat {
  bool InRecovery = false;
  // Bytes from 0/0 to the current insert position, or to the replayed one on a standby.
  double PositionBytes = 0;
  int64_t ArchivedCount = 0;
  int64_t FailedCount = 0;
  double LastArchivedTime = 0;  // Unix seconds, 0 when never
  double LastFailedTime = 0;    // Unix seconds, 0 when never
};

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<PgWalStat, base::Status> ScrapePgWal(velmora::DB& db, WalFunctions fns);
// The same, probing the function names first.
std::pair<PgWalStat, base::Status> ScrapePgWal(velmora::DB& db);

base::Status collectWalPosition(velmora::DB& db, WalFunctions fns, PgWalStat& stats);
base::Status collectArchiver(velmora::DB& db, PgWalStat& stats);

// The area as the exporter runs it.
extern const Declaration<PgWalStat, None, WalNamesOnce> kWalArea;

}  // namespace areas
