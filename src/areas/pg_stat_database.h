// The per-database statistics area: pg_stat_database's activity counters of every database but
// template0 and template1, one set of gauges per database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "areas/declaration.h"
#include "areas/row.h"
#include "areas/table.h"
#include "velmora/db.h"

namespace areas {

struct PgStatDatabase {
  int64_t DatID = 0;  // read, never emitted
  std::string DatName;
  int64_t NumBackends = 0;
  int64_t XactCommit = 0;
  int64_t XactRollback = 0;
  int64_t BlksRead = 0;
  int64_t BlksHit = 0;
  int64_t TupReturned = 0;
  int64_t TupFetched = 0;
  int64_t TupInserted = 0;
  int64_t TupUpdated = 0;
  int64_t TupDeleted = 0;
  int64_t Conflicts = 0;
  int64_t TempFiles = 0;
  int64_t TempBytes = 0;
  int64_t Deadlocks = 0;
  std::optional<Instant> StatsReset;
};

struct PgStatDatabaseCollection {
  // By database name; a later row with the same name replaces the earlier one.
  std::unordered_map<std::string, PgStatDatabase> Databases;
};

// Scrapes per-database statistics without template0 and template1; every path ends with a
// collection (failures show as missing databases or zeros).
PgStatDatabaseCollection ScrapePgStatDatabase(velmora::DB& db);

// The area as the exporter runs it.
extern const Declaration<PgStatDatabaseCollection, PgStatDatabase> kDatabaseArea;

}  // namespace areas
