// The per-database statistics area: pg_stat_database's activity counters of every database but
// template0 and template1, one set of gauges per database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "areas/area.h"
#include "areas/table.h"
#include "base/result.h"
#include "model/instant.h"
#include "velmora/db.h"

namespace model {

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

inline PgStatDatabase NewPgStatDatabase() {
  return PgStatDatabase{};
}

struct PgStatDatabaseCollection {
  // By database name; a later row with the same name replaces the earlier one.
  std::unordered_map<std::string, PgStatDatabase> Databases;
};

inline PgStatDatabaseCollection NewPgStatDatabaseCollection() {
  return PgStatDatabaseCollection{};
}

}  // namespace model

namespace collector {

// Scrapes per-database statistics without template0 and template1; every path ends with a
// collection (failures show as missing databases or zeros).
base::Result<model::PgStatDatabaseCollection> ScrapePgStatDatabase(velmora::DB& db);

}  // namespace collector

namespace metrics {

// One baseMetrics per family, in table order.
using pgStatDatabaseMetrics = areas::Families<model::PgStatDatabase>;

class PgStatDatabaseExporter : public Area {
 public:
  explicit PgStatDatabaseExporter(const AreaContext& ctx);

  using Area::Collect;
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  pgStatDatabaseMetrics metrics;
};

std::unique_ptr<PgStatDatabaseExporter> NewPgStatDatabaseExporter(const AreaContext& ctx);

}  // namespace metrics
