// The instance-info area: pg_up, version, uptime, counts and backend states.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "areas/declaration.h"
#include "areas/gauges.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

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

// The error is set only when the liveness check fails; every other failure is absorbed into
// the record's zero values. The record is returned in both cases.
std::pair<VelmoraInfo, base::Status> ScrapeVelmoraInfo(velmora::DB& db);

// The second field of `text` split at every single space, or `text` whole when it has fewer
// than two fields.
std::string parseVersion(std::string_view text);

// The whole text as a base-10 signed 64-bit integer (an optional sign, then digits).
base::Result<int64_t> parseInt64(std::string_view text);

// An RFC 3339 timestamp with an optional fraction of the second and a zone of Z or +hh:mm.
base::Result<std::chrono::sys_time<std::chrono::nanoseconds>> parseRFC3339(std::string_view text);

// (now - start) in seconds: whole seconds plus the remaining nanoseconds / 1e9. May be negative.
double secondsSince(std::chrono::sys_time<std::chrono::nanoseconds> start,
                    std::chrono::sys_time<std::chrono::nanoseconds> now);

// The area as the exporter runs it.
extern const Declaration<VelmoraInfo> kInfoArea;

}  // namespace areas
