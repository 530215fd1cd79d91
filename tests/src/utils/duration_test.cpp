/*
 * Checks utils::FormatDuration against a table of nanosecond counts and expected texts. Each table
 * row becomes a test of its own through the parameterized fixture, so one mismatch doesn't hide
 * the others.
 */
#include "utils/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

struct DurationCase {
  std::int64_t ns;
  const char* want;
};

class FormatDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDurationTest, MatchesNotation) {
  EXPECT_EQ(utils::FormatDuration(nanoseconds(GetParam().ns)), GetParam().want);
}

// These are 64-bit because products such as 168 * kH, about 6 * 10^14, don't fit in 32 bits.
constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kM = 60 * kS;
constexpr std::int64_t kH = 60 * kM;

// Rows sit on both sides of each unit change: 999 stays "999ns", while 1000 becomes microseconds.
// From a minute up, zero lower units are still written, as in "1h0m0s". The minimum row matters
// because its magnitude is one more than int64_t can hold, so plain negation would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDurationTest,
    ::testing::Values(
        DurationCase{0, "0s"}, DurationCase{1, "1ns"}, DurationCase{999, "999ns"},
        DurationCase{kUs, "1\u00b5s"}, DurationCase{1500, "1.5\u00b5s"},
        DurationCase{999'999, "999.999\u00b5s"}, DurationCase{kMs, "1ms"},
        DurationCase{1'234'567, "1.234567ms"}, DurationCase{100 * kMs, "100ms"},
        DurationCase{999'999'999, "999.999999ms"}, DurationCase{kS, "1s"},
        DurationCase{2'500'000'000, "2.5s"}, DurationCase{kS + 1, "1.000000001s"},
        DurationCase{59 * kS, "59s"}, DurationCase{kM, "1m0s"}, DurationCase{90 * kS, "1m30s"},
        DurationCase{kM + 500 * kMs, "1m0.5s"}, DurationCase{kH, "1h0m0s"},
        DurationCase{168 * kH, "168h0m0s"}, DurationCase{kH + kM + kS + 1, "1h1m1.000000001s"},
        DurationCase{-1, "-1ns"}, DurationCase{-1500, "-1.5\u00b5s"},
        DurationCase{-2'500'000'000, "-2.5s"}, DurationCase{-90 * kS, "-1m30s"},
        DurationCase{-kH, "-1h0m0s"},
        DurationCase{std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
        DurationCase{std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"}));

}  // namespace
