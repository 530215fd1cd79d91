// Per-database activity counters, keyed by database name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/instant.h"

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
