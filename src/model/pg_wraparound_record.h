// The wraparound area's result record: how far each database is from transaction ID and
// multixact ID wraparound, and the settings that make autovacuum step in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model {

struct PgDatabaseAge {
  std::string Database;
  int64_t XidAge = 0;   // age(datfrozenxid)
  int64_t MxidAge = 0;  // mxid_age(datminmxid)
};

struct PgWraparoundStat {
  std::vector<PgDatabaseAge> Databases;
  int64_t AutovacuumFreezeMaxAge = 0;
  int64_t AutovacuumMultixactFreezeMaxAge = 0;
};

inline PgWraparoundStat NewPgWraparoundStat() {
  return PgWraparoundStat{};
}

}  // namespace model
