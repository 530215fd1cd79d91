// The activity area's result record, made fresh for each scrape.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace model {

struct PgStatActivity {
  int64_t ActiveConnections = 0;
  int64_t IdleConnections = 0;
  int64_t IdleInTransactionConnections = 0;
  int64_t WaitingConnections = 0;
  int64_t OtherConnections = 0;  // every other state, NULL included
  std::map<std::string, int64_t> ConnectionsByDatabase;
  std::map<std::string, int64_t> ConnectionsByUser;
  std::map<std::string, int64_t> WaitEventStats;
  int64_t LongRunningQueries = 0;
  double OldestQueryDuration = 0;  // seconds
  int64_t TotalConnections = 0;
};

inline PgStatActivity NewPgStatActivity() {
  return PgStatActivity{};
}

}  // namespace model
