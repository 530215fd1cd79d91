// The sizes area's SQL: database, table and tablespace sizes and their sums.
#pragma once

#include <utility>

#include "base/result.h"
#include "model/pg_size_record.h"
#include "velmora/db.h"

namespace collector {

// Failures inside are absorbed, so both sums are always there; the status is the first one.
std::pair<model::PgSizeStats, base::Status> ScrapePgSizeStats(velmora::DB& db);

base::Status collectDatabaseSizes(velmora::DB& db, model::PgSizeStats& stats);
base::Status collectTableSizes(velmora::DB& db, model::PgSizeStats& stats);
// Always succeeds: a server that refuses to size its tablespaces only loses those samples.
base::Status collectTablespaceSizes(velmora::DB& db, model::PgSizeStats& stats);

}  // namespace collector
