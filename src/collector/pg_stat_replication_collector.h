// Reads pg_stat_replication.
#pragma once

#include "base/result.h"
#include "model/pg_stat_replication_record.h"
#include "velmora/db.h"

namespace collector {

// Scrapes replication connections; every path ends with a collection.
base::Result<model::PgStatReplicationCollection> ScrapePgStatReplication(velmora::DB& db);

}  // namespace collector
