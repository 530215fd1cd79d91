// The locks area, from pg_locks: locks by type, mode, state and database, and the three totals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/declaration.h"
#include "areas/gauges.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

struct PgLocksStat {
  std::map<std::string, int64_t> LocksByType;
  std::map<std::string, int64_t> LocksByMode;
  std::map<std::string, int64_t> LocksByState;  // "granted", "waiting"
  std::map<std::string, int64_t> LocksByDatabase;
  int64_t WaitingLocks = 0;
  int64_t GrantedLocks = 0;
  int64_t TotalLocks = 0;
};

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<PgLocksStat, base::Status> ScrapePgLocks(velmora::DB& db);

// The area as the exporter runs it.
extern const Declaration<PgLocksStat> kLocksArea;

}  // namespace areas
