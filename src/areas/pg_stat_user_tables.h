// The user tables area: access and maintenance statistics of every user table from
// pg_stat_user_tables, one set of gauges per table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "areas/declaration.h"
#include "areas/keyed_records.h"
#include "areas/row.h"
#include "areas/table.h"
#include "velmora/db.h"

namespace areas {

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

struct PgStatUserTablesCollection {
  areas::KeyedRecords<PgStatUserTable> Tables;
  // Keeps the storage for the next scrape.
  void Clear() { Tables.Clear(); }
};

// Scrapes pg_stat_user_tables; every path ends with a collection (failures show as missing
// tables or zeros). `storage` is filled again when given (cleared).
PgStatUserTablesCollection ScrapePgStatUserTables(velmora::DB& db,
                                                  PgStatUserTablesCollection storage = {});

// The area as the exporter runs it.
extern const Declaration<PgStatUserTablesCollection, PgStatUserTable> kUserTablesArea;

}  // namespace areas
