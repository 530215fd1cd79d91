/*
 * Checks the calendar arithmetic on both sides of 1970. Known day counts anchor DaysFromCivil and
 * CivilFromSeconds first; the carry test then compares DaysFromCivil only with itself, so it
 * relies on those anchors. Leap years, month lengths and floor division have their own tables.
 */
#include "gotext/calendar.h"

#include <gtest/gtest.h>

namespace {

// Day counts worked out independently (Python: date(y, m, d) - date(1970, 1, 1)).
TEST(Calendar, DaysAndFieldsBothWays) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;
  };
  // 2000-02-29 and 2000-03-01 are neighbours at 11016 and 11017. The last day of year -1 directly
  // precedes the first of year 0, so years count through zero without a gap.
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},      {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
      {2024, 1, 1, 19723},   {1900, 3, 1, -25508},    {1600, 1, 1, -135140}, {0, 1, 1, -719528},
      {-1, 12, 31, -719529}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    // 3723 seconds is 01:02:03. For day -1 the sum is -82677, which must still land on 1969-12-31
    // at 01:02:03; division that rounds towards zero would give day 0 and a negative time.
    const gotext::CivilTime t = gotext::CivilFromSeconds(c.days * 86400 + 3723);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 2);
    EXPECT_EQ(t.second, 3);
  }
}

TEST(Calendar, OverflowingMonthsAndDaysCarry) {
  struct Case {
    int64_t year, month, day;
    int64_t year2, month2, day2;  // the same day written plainly
  };
  // Month 0 is December of the year before and month -12 is December one year earlier still, so
  // {2024, -12, 15} is 2022-12-15. Day 0 is the last day of the month before.
  const Case cases[] = {
      {2024, 13, 1, 2025, 1, 1},     {2024, 0, 1, 2023, 12, 1}, {2024, -11, 1, 2023, 1, 1},
      {2024, 25, 1, 2026, 1, 1},     {2023, 2, 29, 2023, 3, 1}, {2024, 1, 0, 2023, 12, 31},
      {2024, -12, 15, 2022, 12, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::DaysFromCivil(c.year, c.month, c.day),
              gotext::DaysFromCivil(c.year2, c.month2, c.day2))
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    bool leap;
  };
  // 1900 and 2100 divide by 100 but not by 400, so they are not leap years, while 1600 and 2000
  // are. The rule also holds for year 0 and for negative years.
  const Case cases[] = {{2024, true},  {2023, false}, {2000, true}, {1900, false},
                        {2100, false}, {1600, true},  {0, true},    {-4, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::IsLeap(c.year), c.leap) << c.year;
    EXPECT_EQ(gotext::DaysIn(2, c.year), c.leap ? 29 : 28) << c.year;
  }
  const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(gotext::DaysIn(m, 2023), lengths[m - 1]) << m;
}

TEST(Calendar, FloorDivRoundsDown) {
  struct Case {
    int64_t a, b, q;
  };
  // C++ division drops the fraction and gives -3 for -7 / 2, where the floor is -4. Exact
  // quotients such as -8 / 2 must not be lowered further, and a negative divisor follows the same
  // rule.
  const Case cases[] = {{7, 2, 3}, {-7, 2, -4},     {-8, 2, -4},
                        {0, 5, 0}, {-1, 86400, -1}, {7, -2, -4}};
  for (const auto& c : cases) EXPECT_EQ(gotext::FloorDiv(c.a, c.b), c.q) << c.a << "/" << c.b;
}

}  // namespace
