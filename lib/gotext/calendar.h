// Calendar arithmetic of the proleptic Gregorian calendar, in days and seconds since
// 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>

namespace gotext {

bool IsLeap(int64_t year);

// Days in `month` (1..12) of `year`.
int DaysIn(int month, int64_t year);

// Days since 1970-01-01 of a date; a month outside 1..12 carries into the year and a day past
// the month's end into the next month, as Go's time.Date normalises them.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

// Rounded towards minus infinity, so that times before 1970 fall on the right day.
int64_t FloorDiv(int64_t a, int64_t b);

struct CivilTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The calendar fields of a count of seconds since 1970-01-01T00:00:00 (in whatever zone).
CivilTime CivilFromSeconds(int64_t seconds);

}  // namespace gotext
