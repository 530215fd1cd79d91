// The wraparound area's SQL: transaction ID and multixact ID age of every database, templates
// included, and the autovacuum freeze limits they are measured against.
#pragma once

#include <utility>

#include "base/result.h"
#include "model/pg_wraparound_record.h"
#include "velmora/db.h"

namespace collector {

// Every failure inside is absorbed into the record's defaults; the status is the first one.
std::pair<model::PgWraparoundStat, base::Status> ScrapePgWraparound(velmora::DB& db);

base::Status collectDatabaseAges(velmora::DB& db, model::PgWraparoundStat& stats);
base::Status collectFreezeSettings(velmora::DB& db, model::PgWraparoundStat& stats);

}  // namespace collector
