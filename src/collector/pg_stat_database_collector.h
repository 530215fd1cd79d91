// Reads pg_stat_database.
#pragma once

#include "base/result.h"
#include "model/pg_stat_database_record.h"
#include "velmora/db.h"

namespace collector {

// Scrapes per-database statistics without template0 and template1; every path ends with a
// collection (failures show as missing databases or zeros).
base::Result<model::PgStatDatabaseCollection> ScrapePgStatDatabase(velmora::DB& db);

}  // namespace collector
