// A point in time as read from a timestamp column: Unix seconds plus nanoseconds.
#pragma once

#include <cstdint>

namespace model {

struct Instant {
  int64_t seconds = 0;      // since 1970-01-01T00:00:00Z, rounded towards minus infinity
  int32_t nanoseconds = 0;  // 0..999999999, added to `seconds`

  // Whole seconds since the epoch, the fraction dropped.
  int64_t Unix() const { return seconds; }
  friend bool operator==(const Instant&, const Instant&) = default;
};

}  // namespace model
