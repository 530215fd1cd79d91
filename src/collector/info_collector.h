// The instance-info area's SQL: liveness, version, counts, backend states and uptime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "model/info_record.h"
#include "velmora/db.h"

namespace collector {

// The error is set only when the liveness check fails; every other failure is absorbed into
// the record's zero values. The record is returned in both cases.
std::pair<model::VelmoraInfo, base::Status> ScrapeVelmoraInfo(velmora::DB& db);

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

}  // namespace collector
