// Access and maintenance statistics of user tables, keyed by schema.table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/instant.h"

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
  std::string GetTableKey() const { return SchemaName + "." + TableName; }
};

inline PgStatUserTable NewPgStatUserTable() {
  return PgStatUserTable{};
}

struct PgStatUserTablesCollection {
  std::unordered_map<std::string, PgStatUserTable> Tables;
};

inline PgStatUserTablesCollection NewPgStatUserTablesCollection() {
  return PgStatUserTablesCollection{};
}

}  // namespace model
