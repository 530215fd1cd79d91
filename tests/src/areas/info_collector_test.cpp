/*
 * Exercises the parsing and time helpers that turn server text and clock readings into typed
 * values, with no database. Each test runs literal inputs through one helper and compares the
 * result; the parsers that can fail are checked both for the values they accept and for the errors
 * they return. The cases fix the edge behaviour: empty text, integer limits, zone offsets, times
 * before 1970 and negative durations.
 */
#include "areas/info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace areas {
namespace {

using namespace std::chrono;

// Text without a space comes back whole, while text with one gives what lies between the first and
// second space, even when that is empty.
TEST(ParseVersionTest, TakesTheSecondSingleSpaceField) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"PostgreSQL 15.6 on x86_64-pc-linux-gnu, compiled by gcc", "15.6"},
      {"Velmora 2.1.0", "2.1.0"},
      {"one two three", "two"},
      {"noSpaceAtAll", "noSpaceAtAll"},
      {"", ""},
      {"  leading two spaces", ""},     // fields "", "", "leading", ...
      {"a  b", ""},                     // the field between the two spaces is empty
      {"trailing ", ""},                // fields "trailing", ""
      {"tab\tseparated text", "text"},  // only the space character splits
      {" lead", "lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseInt64Test, AcceptsOnlyAWholeDecimalInteger) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // The limits are tested one apart: 9223372036854775807 is the largest int64_t, and the next
  // number up is refused rather than wrapped or clamped.
  const Case cases[] = {
      {"100", true, 100},
      {"0", true, 0},
      {"+7", true, 7},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100 ", false, 0},
      {" 100", false, 0},
      {"1e2", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"10.0", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseInt64(c.text);
    EXPECT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    // Needs both, so that a wrongly refused input is reported above without reading a value that
    // is not there.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ParseInt64Test, ErrorNamesTheText) {
  auto r = parseInt64("100 ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "converting driver.Value type string (\"100 \") to a int64: invalid syntax");
  // Twenty valid digits that exceed int64_t, so the message speaks of range, not syntax.
  r = parseInt64("99999999999999999999");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("value out of range"), std::string::npos);
}

int64_t UnixNanos(sys_time<nanoseconds> t) {
  return t.time_since_epoch().count();
}

TEST(ParseRFC3339Test, ReadsTheInstant) {
  struct Case {
    std::string text;
    int64_t unix_nanos;
  };
  // 04:00 UTC is written in several zones: 12:00 less 8 hours, and 22:30 the day before plus 5:30,
  // give the same instant. The last case lies a tenth of a second before the epoch, so its count
  // is negative.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T04:00:00Z", 1740801600LL * 1000000000},
      {"2025-03-01T12:00:00+08:00", 1740801600LL * 1000000000},
      {"2025-03-01T12:00:00.5+08:00", 1740801600LL * 1000000000 + 500000000},
      {"2025-02-28T22:30:00-05:30", 1740801600LL * 1000000000},
      {"2024-02-29T23:59:59.123456789Z", 1709251199LL * 1000000000 + 123456789},
      // Digits below a nanosecond are dropped.
      {"2024-02-29T23:59:59.1234567891Z", 1709251199LL * 1000000000 + 123456789},
      {"1969-12-31T23:59:59.9Z", -100000000},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(UnixNanos(*r), c.unix_nanos) << c.text;
  }
}

TEST(ParseRFC3339Test, RefusesOtherForms) {
  const std::string bad[] = {
      "",
      "2025-03-01 04:00:00+00",  // the server's own text form, not RFC 3339
      "2025-03-01T04:00:00",     // no zone
      "2025-03-01T04:00:00+0800",
      "2025-13-01T04:00:00Z",
      "2025-02-29T04:00:00Z",  // not a leap year
      "2025-03-01T24:00:00Z",
      "2025-03-01T04:60:00Z",
      "2025-03-01T04:00:00.Z",
      "2025-03-01T04:00:00Zjunk",
      "25-03-01T04:00:00Z",
      "infinity",
  };
  for (const auto& t : bad) {
    auto r = parseRFC3339(t);
    EXPECT_FALSE(r.ok()) << '"' << t << '"';
    // A text that was accepted has no error to read.
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find(t), std::string::npos);
    }
  }
}

TEST(SecondsSinceTest, WholeSecondsPlusFraction) {
  sys_time<nanoseconds> start{seconds{1000}};
  struct Case {
    nanoseconds later;
    double want;
  };
  const Case cases[] = {
      {nanoseconds{0}, 0},
      {seconds{90} + milliseconds{250}, 90.25},
      {nanoseconds{1}, 1e-9},
      {-seconds{2} - milliseconds{500}, -2.5},  // a server clock ahead of ours: no clamping
  };
  // The start comes first and the later instant second; the result is signed.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(secondsSince(start, start + c.later), c.want);
}

}  // namespace
}  // namespace areas
