// The locks area's result record, made fresh for each scrape.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace model {

struct PgLocksStat {
  std::map<std::string, int64_t> LocksByType;
  std::map<std::string, int64_t> LocksByMode;
  std::map<std::string, int64_t> LocksByState;  // "granted", "waiting"
  std::map<std::string, int64_t> LocksByDatabase;
  int64_t WaitingLocks = 0;
  int64_t GrantedLocks = 0;
  int64_t TotalLocks = 0;
};

inline PgLocksStat NewPgLocksStat() {
  return PgLocksStat{};
}

}  // namespace model
