// Reads pg_stat_user_indexes.
#pragma once

#include "base/result.h"
#include "model/pg_stat_user_indexes_record.h"
#include "velmora/db.h"

namespace collector {

// Scrapes user index statistics; every path ends with a collection.
base::Result<model::PgStatUserIndexesCollection> ScrapePgStatUserIndexes(velmora::DB& db);

}  // namespace collector
