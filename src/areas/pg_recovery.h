// The recovery area: whether the server is a standby and, on a standby, its replay lag.
#pragma once

#include <memory>
#include <optional>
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

struct PgRecoveryStat {
  bool Read = false;  // false when the server could not be asked: nothing is known
  bool IsStandby = false;
  // Set on a standby only.
  std::optional<double> ReplayDelaySeconds;
  std::optional<double> ReceiveReplayGapBytes;
};

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<PgRecoveryStat, base::Status> ScrapePgRecovery(velmora::DB& db,
                                                         WalFunctions fns = WalFunctions::kWal);

// The area as the exporter runs it.
extern const Declaration<PgRecoveryStat, None, WalNamesOnce> kRecoveryArea;

}  // namespace areas
