// The instance-info area's result record, made fresh for each scrape.
#pragma once

#include <cstdint>
#include <string>

namespace model {

struct VelmoraInfo {
  bool Up = false;
  std::string Version;
  double UptimeSeconds = 0;
  int64_t DatabaseCount = 0;
  int64_t ConnectionCurrent = 0;
  int64_t ConnectionMax = 0;
  int64_t ActiveBackends = 0;
  int64_t IdleBackends = 0;
  int64_t WaitingBackends = 0;  // backends whose state is NULL
};

}  // namespace model
