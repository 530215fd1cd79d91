/*
 * Checks reading and writing of Go's duration notation, with values compared as nanosecond counts.
 * The first two tests cover what ParseDuration accepts and the exact messages when it refuses. The
 * next covers FormatDuration, and the last feeds its output back to ParseDuration. The limits of
 * int64_t appear in both directions.
 */
#include "gotext/duration.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsTheNotation) {
  // The parts of a text add up, even when a unit repeats: "1h1h" is 7200 seconds. A bare zero
  // needs no unit, and a number may lack digits on one side of its point. The lowest value has a
  // magnitude one above INT64_MAX, so it can't be built as a positive int64_t and then negated.
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"500ms", 500000000},
      {"2s", 2000000000},
      {"1m30s", 90000000000},
      {"1.5h", 5400000000000},
      {"2h45m", 9900000000000},
      {"-300ms", -300000000},
      {"+5s", 5000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1.0000000001s", 1000000000},  // below a nanosecond is dropped
      {"168h", 604800000000000},
      {"1h1h", 7200000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& [in, v] : rows) {
    auto r = gotext::ParseDuration(in);
    // Stops the test on a refusal, because the value read next exists only on success.
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().message;
    EXPECT_EQ(r->count(), v) << in;
  }
}

TEST(ParseDuration, RefusesWithGoErrors) {
  // A unit runs up to the next digit or point, so "3 s" reports " s" with its space. In "1.2.3s"
  // the second point follows the number directly, so the unit is missing rather than unknown.
  // Overflow counts as an invalid duration: 3000000h is above the limit of about 2562047h. Quoted
  // input is escaped, so the bytes of "é" show as \xc3\xa9.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"7d", "time: unknown unit \"d\" in duration \"7d\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1.2.3s", "time: missing unit in duration \"1.2.3s\""},
      {"3 s", "time: unknown unit \" s\" in duration \"3 s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1sec", "time: unknown unit \"sec\" in duration \"1sec\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"\"1\"", "time: invalid duration \"\\\"1\\\"\""},
  };
  for (const auto& [in, msg] : rows) {
    auto r = gotext::ParseDuration(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message, msg);
  }
}

TEST(FormatDuration, WritesTheShortestForm) {
  // Below one second a single unit is used, the largest that leaves at least 1 before the point:
  // 1500 gives 1.5 microseconds. From one second up, the units below the largest one are written
  // even when zero, as in "1h0m0s". Trailing zeros of a fraction are dropped.
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1234567, "1.234567ms"},
      {500000000, "500ms"},
      {1000000000, "1s"},
      {2500000000, "2.5s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {604800000000000, "168h0m0s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : rows)
    EXPECT_EQ(gotext::FormatDuration(nanoseconds(ns)), text) << ns;
}

TEST(FormatDuration, ReadsBackToTheSameValue) {
  // 61000000001 becomes "1m1.000000001s", so minutes, seconds and a last single nanosecond must
  // all survive the way back. INT64_MAX leaves no room for rounding.
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{1234567}, int64_t{61000000001},
                     int64_t{-7200000000000}, INT64_MAX}) {
    auto r = gotext::ParseDuration(gotext::FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count(), ns);
  }
}

}  // namespace
