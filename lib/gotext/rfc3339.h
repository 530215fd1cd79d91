// Points in time as Go reads and writes them: RFC 3339 text with nanoseconds, and the default
// text form of a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gotext/calendar.h"

namespace gotext {

// A point in time: Unix seconds plus nanoseconds.
struct Instant {
  int64_t seconds = 0;      // since 1970-01-01T00:00:00Z, rounded towards minus infinity
  int32_t nanoseconds = 0;  // 0..999999999, added to `seconds`

  // Whole seconds since the epoch, the fraction dropped.
  int64_t Unix() const { return seconds; }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// time.Parse(time.RFC3339, text): date, "T", time, an optional fraction of the second (any
// number of digits, nanoseconds kept), then "Z" or a +hh:mm/-hh:mm offset. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
base::Result<Instant> ParseRFC3339(std::string_view text);

// time.RFC3339Nano of `t` shown at `offset` seconds east of UTC:
// "2006-01-02T15:04:05.999999999Z07:00", the fraction without trailing zeros, "Z" for UTC; seconds
// of the offset are not shown.
std::string FormatRFC3339Nano(Instant t, int32_t offset);

// The pieces of RFC 3339 text, for a writer that keeps them apart (the logger reuses a second's
// clock and zone text for every line in that second):
// "2006-01-02T15:04:05" of calendar fields.
void AppendRFC3339Clock(std::string& out, const CivilTime& c);
// The fraction of the second as ".999999999" without trailing zeros; nothing for 0.
void AppendNanoFraction(std::string& out, int32_t nanoseconds);
// "Z" for an offset of 0 seconds, otherwise "+hh:mm" or "-hh:mm"; seconds of the offset are not
// shown.
void AppendRFC3339Zone(std::string& out, int32_t offset);

// Go's default form: "2006-01-02 15:04:05.999999999 -0700 MST"; the numeric offset stands in
// for an empty `zone`.
std::string FormatDefault(Instant t, int32_t offset, std::string_view zone);

}  // namespace gotext
