// A point in time for test tables: seconds, nanoseconds, offset and zone abbreviation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "velmora/timestamp.h"

namespace velmora_test {

inline velmora::Time At(int64_t unix_sec, int32_t nsec = 0, int32_t offset = 0,
                        std::string zone = "") {
  return velmora::Time{unix_sec, nsec, offset, std::move(zone)};
}

}  // namespace velmora_test
