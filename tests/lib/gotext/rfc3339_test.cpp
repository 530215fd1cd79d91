/*
 * Holds the RFC 3339 reader to whole error messages and the writers to exact texts. The reader is
 * tried alone first; the formatted texts are then parsed again, so that both sides must agree on
 * the instant whatever offset it was written with. The last test takes the clock, fraction and
 * zone writers one by one and has each append to a string that already holds a character. Every
 * test owns its tables and shares no state with the others, so they can run in any order.
 */
#include "gotext/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseRFC3339, ReadsOrNamesWhatIsWrong) {
  struct Case {
    std::string text;
    int64_t seconds;
    int32_t nanos;
    const char* error;  // the whole message; null when the text parses
  };
  // The error rows fix two message shapes: a layout mismatch quotes the text, the layout and the
  // unread rest, while a value out of range quotes the text alone. The last row fixes the quoting:
  // a tab becomes \t and the control byte \x01, but a valid two-byte character stays as it is.
  // Year 0 is accepted: it begins 719528 days before 1970, and 719528 * 86400 = 62167219200.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, nullptr},
      {"2024-01-01T00:00:00.5Z", 1704067200, 500000000, nullptr},
      {"2024-01-01T00:00:00.1234567899Z", 1704067200, 123456789, nullptr},
      {"2024-01-01T08:00:00+08:00", 1704067200, 0, nullptr},
      {"2023-12-31T19:30:00-04:30", 1704067200, 0, nullptr},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, nullptr},
      {"0000-01-01T00:00:00Z", -62167219200, 0, nullptr},
      {"9999-12-31T23:59:59Z", 253402300799, 0, nullptr},
      {"", 0, 0, R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-01-01 00:00:00+00", 0, 0,
       R"(parsing time "2024-01-01 00:00:00+00" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00+00" as "T")"},
      {"2024-01-01T00:00:00+0800", 0, 0,
       R"(parsing time "2024-01-01T00:00:00+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z", 0, 0,
       R"(parsing time "2024-01-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", 0, 0, R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", 0, 0, R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", 0, 0, R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:00:00+24:00", 0, 0,
       R"(parsing time "2024-01-01T00:00:00+24:00": time zone offset out of range)"},
      {"2024-01-01T00:00:00Zjunk", 0, 0,
       R"(parsing time "2024-01-01T00:00:00Zjunk" as "2006-01-02T15:04:05Z07:00": extra text: "junk")"},
      {"x\t\xC3\xA9\x01", 0, 0,
       "parsing time \"x\\t\xC3\xA9\\x01\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"x\\t\xC3\xA9\\x01\" as \"2006\""},
  };
  for (const auto& c : cases) {
    auto t = gotext::ParseRFC3339(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message;
      EXPECT_EQ(*t, (gotext::Instant{c.seconds, c.nanos})) << c.text;
    } else {
      // A text that parses against expectation ends the whole test here, as there would be no
      // error to read on the next line; the rows after it are then not run.
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().message, c.error);
    }
  }
}

TEST(FormatRFC3339Nano, TextsThatReadBack) {
  struct Case {
    gotext::Instant t;
    // Seconds east of UTC, negative to the west: -16200 is -(4 * 3600 + 30 * 60), written -04:30.
    int32_t offset;
    const char* rfc;
    const char* plain;  // FormatDefault with the zone "CET" when the offset is not 0
  };
  // The offset moves the clock, not the instant: 1704067200 is midnight UTC on 2024-01-01, so with
  // -16200 it reads 19:30 on the day before. The fraction counts forward from the whole second, so
  // {-1, 120000000} is 23:59:59.12. Without an offset the zone name is empty, and the plain form
  // shows +0000 twice.
  const Case cases[] = {
      {{0, 0}, 0, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000 +0000"},
      {{1704067200, 500000000},
       3600,
       "2024-01-01T01:00:00.5+01:00",
       "2024-01-01 01:00:00.5 +0100 CET"},
      {{-1, 120000000}, 0, "1969-12-31T23:59:59.12Z", "1969-12-31 23:59:59.12 +0000 +0000"},
      {{1704067200, 1},
       -16200,
       "2023-12-31T19:30:00.000000001-04:30",
       "2023-12-31 19:30:00.000000001 -0430 CET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::FormatRFC3339Nano(c.t, c.offset), c.rfc);
    EXPECT_EQ(gotext::FormatDefault(c.t, c.offset, c.offset == 0 ? "" : "CET"), c.plain);
    // Reading back gives the instant only. The offset does not survive, so one expected value
    // serves for each zone.
    auto back = gotext::ParseRFC3339(c.rfc);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c.t) << c.rfc;
  }
}

// The pieces the logger writes its local time with, each on its own table.
TEST(RFC3339Pieces, ClockFractionAndZone) {
  struct Clock {
    gotext::CivilTime c;
    const char* text;
  };
  // The year is padded to at least four digits and grows beyond that when needed; a minus sign
  // stands before the padding, so -1 gives -0001.
  const Clock clocks[] = {
      {{2025, 3, 1, 12, 0, 0}, "2025-03-01T12:00:00"},
      {{5, 1, 2, 3, 4, 5}, "0005-01-02T03:04:05"},
      {{10000, 12, 31, 23, 59, 59}, "10000-12-31T23:59:59"},
      {{-1, 1, 1, 0, 0, 0}, "-0001-01-01T00:00:00"},
      {{2016, 12, 31, 23, 59, 60}, "2016-12-31T23:59:60"},  // a leap second as the C library has it
  };
  for (const auto& c : clocks) {
    // The string starts with a character of its own, which shows that the writer appends and
    // leaves earlier content alone. The two loops below do the same.
    std::string out = "x";
    gotext::AppendRFC3339Clock(out, c.c);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
  struct Fraction {
    int32_t nanoseconds;
    const char* text;
  };
  // The value is written as nine digits and loses its trailing zeros: 120'000 is 000120000, which
  // leaves .00012. Leading zeros carry the place value and stay. Zero writes nothing, not even the
  // dot.
  const Fraction fractions[] = {{0, ""},
                                {1, ".000000001"},
                                {10, ".00000001"},
                                {120'000, ".00012"},
                                {100'000'000, ".1"},
                                {123'456'789, ".123456789"},
                                {999'999'999, ".999999999"},
                                {500'000'000, ".5"}};
  for (const auto& f : fractions) {
    std::string out = "x";
    gotext::AppendNanoFraction(out, f.nanoseconds);
    EXPECT_EQ(out, std::string("x") + f.text) << f.nanoseconds;
  }
  struct Zone {
    int32_t offset;
    const char* text;
  };
  // The sign goes with the whole minutes that are shown: -60 is one minute west and gives -00:01,
  // while -30 has no whole minute and gives a plus. 19 * 60 + 32 keeps its 19 minutes and drops
  // the 32 seconds.
  const Zone zones[] = {{0, "Z"},
                        {3600, "+01:00"},
                        {-3600, "-01:00"},
                        {8 * 3600, "+08:00"},
                        {-(3 * 3600 + 1800), "-03:30"},
                        {5 * 3600 + 45 * 60, "+05:45"},
                        {14 * 3600, "+14:00"},
                        {-12 * 3600, "-12:00"},
                        {60, "+00:01"},
                        {-60, "-00:01"},
                        {19 * 60 + 32, "+00:19"},  // seconds of an offset are not shown
                        {30, "+00:00"},            // not "Z": only an offset of 0 is
                        {-30, "+00:00"}};
  for (const auto& z : zones) {
    std::string out = "x";
    gotext::AppendRFC3339Zone(out, z.offset);
    EXPECT_EQ(out, std::string("x") + z.text) << z.offset;
  }
}

}  // namespace
