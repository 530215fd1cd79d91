// Points in time as the driver delivers them: the server's date, time and timestamp texts read
// into a Time, and the text forms a Time is shown in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gotext/rfc3339.h"
#include "velmora/location.h"

namespace velmora {

// A point in time with the zone it is shown in.
struct Time {
  int64_t unix_sec = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;      // 0..999999999
  int32_t offset = 0;    // seconds east of UTC
  std::string zone;      // zone abbreviation, empty for a bare offset

  bool operator==(const Time& o) const {
    return unix_sec == o.unix_sec && nsec == o.nsec && offset == o.offset && zone == o.zone;
  }
  // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" for UTC.
  std::string RFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST", the default text form of a point in time.
  std::string String() const;
  // The point in time without its zone.
  gotext::Instant Instant() const;
  // The civil fields in the time's own zone.
  void Civil(int64_t* year, int* month, int* day, int* hour, int* min, int* sec) const;
};

// Reads the server's text form of a date or timestamp. With `server_zone`, the result is shown in
// that zone when it has the same offset at that instant. Errors begin with "pq: ".
base::Result<Time> ParseTimestamp(std::string_view s, const Location* server_zone);

// Reads the server's text form of a time of day ("hh:mm:ss" with an optional fraction and, when
// `with_zone`, an optional offset) as a point on day 1 of year 0. Errors begin with "pq: ".
base::Result<Time> ParseTimeOfDay(std::string_view s, bool with_zone);

}  // namespace velmora
