// The wraparound area: transaction ID and multixact ID age of every database and the autovacuum
// freeze limits, so that an alert can compare the two.
#pragma once

#include <cstdint>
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

struct PgDatabaseAge {
  std::string Database;
  int64_t XidAge = 0;   // age(datfrozenxid)
  int64_t MxidAge = 0;  // mxid_age(datminmxid)
};

struct PgWraparoundStat {
  std::vector<PgDatabaseAge> Databases;
  int64_t AutovacuumFreezeMaxAge = 0;
  int64_t AutovacuumMultixactFreezeMaxAge = 0;
};

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<PgWraparoundStat, base::Status> ScrapePgWraparound(velmora::DB& db);

base::Status collectDatabaseAges(velmora::DB& db, PgWraparoundStat& stats);
base::Status collectFreezeSettings(velmora::DB& db, PgWraparoundStat& stats);

// The area as the exporter runs it.
extern const Declaration<PgWraparoundStat, PgDatabaseAge> kWraparoundArea;

}  // namespace areas
