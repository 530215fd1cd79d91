/*
 * Converts between calendar dates and day or second counts. Both directions work in 400-year eras
 * of 146097 days and in years starting in March, which puts the leap day last.
 */
#include "gotext/calendar.h"

namespace gotext {

namespace {
constexpr int64_t kSecPerDay = 86400;
}  // namespace

bool IsLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // Division truncates towards zero, so -1 / 86400 gives 0 and the correction makes it -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Normalise the month into 1..12 first, carrying whole years.
  const int64_t carry = FloorDiv(m - 1, 12);
  y += carry;
  m -= 12 * carry;
  // January and February belong to the previous March-based year: 2024-02-29 is the last day of
  // year 2023.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is added last and unchecked, so 30 February simply runs on into March.
  return era * 146097 + doe - 719468 + (d - 1);
}

CivilTime CivilFromSeconds(int64_t seconds) {
  CivilTime c;
  const int64_t days = FloorDiv(seconds, kSecPerDay);
  const int64_t rem = seconds - days * kSecPerDay;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing; the era's last day, 146096, gives year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

}  // namespace gotext
