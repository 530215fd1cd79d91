// Reads pg_stat_bgwriter.
#pragma once

#include "base/result.h"
#include "model/pg_stat_bgwriter_record.h"
#include "velmora/db.h"

namespace collector {

// Scrapes the background writer's counters; every path ends with a record (failures read as zeros).
base::Result<model::PgStatBgwriter> ScrapePgStatBgwriter(velmora::DB& db);

}  // namespace collector
