// The recovery area's result record, made fresh for each scrape.
#pragma once

#include <optional>

namespace model {

struct PgRecoveryStat {
  bool Read = false;  // false when the server could not be asked: nothing is known
  bool IsStandby = false;
  // Set on a standby only.
  std::optional<double> ReplayDelaySeconds;
  std::optional<double> ReceiveReplayGapBytes;
};

inline PgRecoveryStat NewPgRecoveryStat() {
  return PgRecoveryStat{};
}

}  // namespace model
