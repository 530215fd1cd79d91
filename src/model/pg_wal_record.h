// The WAL and archiving area's result record.
#pragma once

#include <cstdint>

namespace model {

struct PgWalStat {
  bool InRecovery = false;
  // Bytes from 0/0 to the current insert position, or to the replayed one on a standby.
  double PositionBytes = 0;
  int64_t ArchivedCount = 0;
  int64_t FailedCount = 0;
  double LastArchivedTime = 0;  // Unix seconds, 0 when never
  double LastFailedTime = 0;    // Unix seconds, 0 when never
};

inline PgWalStat NewPgWalStat() {
  return PgWalStat{};
}

}  // namespace model
