// The timestamp reader with its zone rule, the RFC 3339 form and the default text of a time.
#include "velmora/timestamp.h"

#include <gtest/gtest.h>

#include "time_at.h"
#include "velmora/location.h"
#include "velmora/values.h"

namespace {

using velmora::DecodeValue;
using velmora::Time;
namespace oid = velmora::oid;
using velmora_test::At;

TEST(Timestamp, ReadsEveryPart) {
  // 12:34:56 at +02 is 10:34:56 UTC, 1710066896. Offsets may carry seconds: -05:30:15 is -19815,
  // which puts 23:59:59 on 29 February at 05:30:14 UTC the next day. A text without an offset is
  // read as UTC, so the last second of 1969 is -1.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-03-10 12:34:56+02", At(1710066896, 0, 7200)},
      {"2024-03-10 12:34:56.5+02", At(1710066896, 500000000, 7200)},
      {"2024-03-10 12:34:56.123456+02", At(1710066896, 123456000, 7200)},
      {"2024-03-10 12:34:56.123456789+02:00", At(1710066896, 123456789, 7200)},
      {"2000-02-29 23:59:59-05:30:15", At(951888614, 0, -(5 * 3600 + 30 * 60 + 15))},
      {"1969-12-31 23:59:59", At(-1)},
      {"1969-12-31 23:59:59Z", At(-1)},
      {"2024-03-10", At(1710028800)},
      {"0001-01-01 00:00:00+00", At(-62135596800)},
      {"0001-01-01 00:00:00+00 BC", At(-62167219200)},  // year 1 BC is year 0
      {"0001-01-01 BC", At(-62167219200)},
  };
  for (const auto& c : cases) {
    auto got = velmora::ParseTimestamp(c.text, nullptr);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Parts need their full width: a one-digit month, a time without seconds and a one-digit offset
  // are refused, and so is AD, although BC is understood.
  for (const char* bad : {"2024-3-10", "2024-03-10 12:34", "abcd-03-10", "2024-03-10 12:34:56 AD",
                          "2024-03-10 12:34:56+2"}) {
    EXPECT_FALSE(velmora::ParseTimestamp(bad, nullptr).ok()) << bad;
  }
}

TEST(Timestamp, PlacedInServerZoneOnlyWhenOffsetsAgree) {
  auto berlin = velmora::Location::Load("Europe/Berlin");
  ASSERT_NE(berlin, nullptr) << "system time-zone database missing";
  // The zone's offset is looked up for the date in question: +01 fits Berlin in January but not in
  // July, and then the abbreviation stays empty.
  struct Case {
    const char* text;
    std::string zone;  // expected abbreviation; empty: a bare offset
  } cases[] = {
      {"2024-01-15 10:00:00+01", "CET"},
      {"2024-07-15 10:00:00+02", "CEST"},
      {"2024-07-15 10:00:00+01", ""},  // Berlin is +02 in July
      {"2024-01-15 10:00:00+00", ""},
  };
  for (const auto& c : cases) {
    auto t = velmora::ParseTimestamp(c.text, berlin.get());
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->zone, c.zone) << c.text;
  }
  // Through the decoder: only timestamptz is placed in the server zone.
  auto tz = DecodeValue("2024-01-15 10:00:00+01", oid::kTimestamptz, 0, berlin.get());
  auto plain = DecodeValue("2024-01-15 10:00:00+01", oid::kTimestamp, 0, berlin.get());
  ASSERT_TRUE(tz.ok() && plain.ok());
  EXPECT_EQ(std::get<Time>(*tz).zone, "CET");
  EXPECT_EQ(std::get<Time>(*plain).zone, "");
  // Names that are not plain zone names are refused, never looked up as paths.
  for (const char* bad : {"../../etc/passwd", "/etc/localtime", "No/Such_Zone", ""}) {
    EXPECT_EQ(velmora::Location::Load(bad), nullptr) << bad;
  }
}

TEST(Timestamp, Rfc3339NanoAndDefaultText) {
  // A zero offset is written as Z in the RFC form. Without an abbreviation the default text
  // repeats the numeric offset in its place. Fractions lose their trailing zeros, and the day
  // before year 0 begins falls in a year written as -0001, with four digits after the sign.
  struct Case {
    Time t;
    std::string rfc, text;
  } cases[] = {
      {At(1710066896, 500000000, 7200), "2024-03-10T12:34:56.5+02:00",
       "2024-03-10 12:34:56.5 +0200 +0200"},
      {At(1710066896, 123456789, 0, "UTC"), "2024-03-10T10:34:56.123456789Z",
       "2024-03-10 10:34:56.123456789 +0000 UTC"},
      {At(-1, 0, -19800, "IST"), "1969-12-31T18:29:59-05:30", "1969-12-31 18:29:59 -0530 IST"},
      {At(-62167219200), "0000-01-01T00:00:00Z", "0000-01-01 00:00:00 +0000 +0000"},
      {At(-62167219200 - 86400), "-0001-12-31T00:00:00Z", "-0001-12-31 00:00:00 +0000 +0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano(), c.rfc);
    EXPECT_EQ(c.t.String(), c.text);
  }
}

}  // namespace
