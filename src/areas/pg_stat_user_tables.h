// The user tables area: access and maintenance statistics of every user table from
// pg_stat_user_tables, one set of gauges per table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "areas/area.h"
#include "areas/kept.h"
#include "areas/keyed_records.h"
#include "areas/table.h"
#include "base/result.h"
#include "model/instant.h"
#include "velmora/db.h"

namespace model {

struct PgStatUserTable {
  std::string SchemaName;
  std::string TableName;
  int64_t RelID = 0;  // read, never emitted
  int64_t SeqScan = 0;
  int64_t SeqTupRead = 0;
  int64_t IdxScan = 0;
  int64_t IdxTupFetch = 0;
  int64_t NTupIns = 0;
  int64_t NTupUpd = 0;
  int64_t NTupDel = 0;
  int64_t NTupHotUpd = 0;
  int64_t NLiveTup = 0;
  int64_t NDeadTup = 0;
  int64_t NModSinceAnalyze = 0;
  int64_t VacuumCount = 0;
  int64_t AutovacuumCount = 0;
  std::optional<Instant> LastVacuum;
  std::optional<Instant> LastAutovacuum;
  int64_t AnalyzeCount = 0;
  int64_t AutoanalyzeCount = 0;
  std::optional<Instant> LastAnalyze;
  std::optional<Instant> LastAutoanalyze;

  // "schema.table"; names containing dots can share a key, and then the later row wins.
  void AppendKey(std::string& out) const {
    out.append(SchemaName).append(1, '.').append(TableName);
  }
};

inline PgStatUserTable NewPgStatUserTable() {
  return PgStatUserTable{};
}

struct PgStatUserTablesCollection {
  areas::KeyedRecords<PgStatUserTable> Tables;
};

inline PgStatUserTablesCollection NewPgStatUserTablesCollection() {
  return PgStatUserTablesCollection{};
}

}  // namespace model

namespace collector {

// Scrapes pg_stat_user_tables; every path ends with a collection (failures show as missing
// tables or zeros). `storage` is filled again when given (cleared).
base::Result<model::PgStatUserTablesCollection> ScrapePgStatUserTables(
    velmora::DB& db, model::PgStatUserTablesCollection storage = {});

}  // namespace collector

namespace metrics {

// One baseMetrics per family, in table order.
using pgStatUserTablesMetrics = areas::Families<model::PgStatUserTable>;

class PgStatUserTablesExporter : public SplitArea {
 public:
  explicit PgStatUserTablesExporter(const AreaContext& ctx);

  Reading Read(velmora::DB& run) const override;

 private:
  pgStatUserTablesMetrics metrics;
  areas::Kept<areas::KeyedRecords<model::PgStatUserTable>> kept_;
};

std::unique_ptr<PgStatUserTablesExporter> NewPgStatUserTablesExporter(const AreaContext& ctx);

}  // namespace metrics
