// Reads pg_stat_user_tables.
#pragma once

#include "base/result.h"
#include "model/pg_stat_user_tables_record.h"
#include "velmora/db.h"

namespace collector {

// Scrapes user table statistics; every path ends with a collection.
base::Result<model::PgStatUserTablesCollection> ScrapePgStatUserTables(velmora::DB& db);

}  // namespace collector
