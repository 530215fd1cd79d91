// Column values: decoding by type OID and format, the timestamp reader with its zone rule, the
// RFC 3339 form, and the conversions of scanning with their failure texts.
#include "velmora/values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "velmora/scan.h"

namespace {

using velmora::Bytes;
using velmora::DecodeValue;
using velmora::Time;
using velmora::Value;
namespace oid = velmora::oid;

Time At(int64_t unix_sec, int32_t nsec = 0, int32_t offset = 0, std::string zone = "") {
  return Time{unix_sec, nsec, offset, std::move(zone)};
}

TEST(Decode, TextAndBinaryByType) {
  struct Case {
    const char* name;
    std::string raw;
    uint32_t type;
    int16_t format;
    Value want;
  } cases[] = {
      {"bool t", "t", oid::kBool, 0, Value(true)},
      {"bool 1", "1", oid::kBool, 0, Value(true)},
      {"bool f", "f", oid::kBool, 0, Value(false)},
      {"bool other", "yes", oid::kBool, 0, Value(false)},
      {"int8 text", "-9223372036854775808", oid::kInt8, 0, Value(INT64_MIN)},
      {"int2 text", "123", oid::kInt2, 0, Value(int64_t{123})},
      {"int4 binary", std::string("\xff\xff\xff\xfe", 4), oid::kInt4, 1, Value(int64_t{-2})},
      {"int2 binary", std::string("\x01\x00", 2), oid::kInt2, 1, Value(int64_t{256})},
      {"int8 binary", std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8), oid::kInt8, 1,
       Value(int64_t{4294967296})},
      {"float8", "2.5", oid::kFloat8, 0, Value(2.5)},
      {"float8 exponent", "-1.5e-10", oid::kFloat8, 0, Value(-1.5e-10)},
      {"float8 Infinity", "Infinity", oid::kFloat8, 0, Value(HUGE_VAL)},
      {"float4 keeps single precision", "1.1", oid::kFloat4, 0, Value(static_cast<double>(1.1f))},
      {"text", "héllo", oid::kText, 0, Value(std::string("héllo"))},
      {"varchar", "v", oid::kVarchar, 0, Value(std::string("v"))},
      {"char", "c", oid::kChar, 0, Value(std::string("c"))},
      {"numeric is bytes", "3.14159", oid::kNumeric, 0, Value(Bytes{"3.14159"})},
      {"name is bytes", "postgres", oid::kName, 0, Value(Bytes{"postgres"})},
      {"oid is bytes", "1259", oid::kOid, 0, Value(Bytes{"1259"})},
      {"bytea hex", "\\x00ff41", oid::kBytea, 0,
       Value(Bytes{std::string("\x00\xff"
                               "A",
                               3)})},
      {"bytea escape", "a\\\\b\\001\\377", oid::kBytea, 0,
       Value(Bytes{std::string("a\\b\x01\xff", 5)})},
      {"bytea binary", std::string("\x00\x01", 2), oid::kBytea, 1,
       Value(Bytes{std::string("\x00\x01", 2)})},
      {"uuid text", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", oid::kUuid, 0,
       Value(Bytes{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})},
      {"large object hex", "4142", oid::kLargeObject, 0, Value(Bytes{"AB"})},
      {"timestamp infinity", "infinity", oid::kTimestamp, 0, Value(Bytes{"infinity"})},
      {"timestamptz -infinity", "-infinity", oid::kTimestamptz, 0, Value(Bytes{"-infinity"})},
      {"date", "2024-03-10", oid::kDate, 0, Value(At(1710028800))},
      {"time of day", "12:34:56.25", oid::kTime, 0,
       Value(At(-62167219200 + 12 * 3600 + 34 * 60 + 56, 250000000))},
      {"time with zone", "01:00:00+02", oid::kTimetz, 0,
       Value(At(-62167219200 + 3600 - 7200, 0, 7200))},
  };
  for (const auto& c : cases) {
    auto got = DecodeValue(c.raw, c.type, c.format, nullptr);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Decode, Failures) {
  struct Case {
    const char* name;
    std::string raw;
    uint32_t type;
    int16_t format;
    std::string want;
  } cases[] = {
      {"uuid bad length", "abc", oid::kUuid, 1, "pq: unable to decode uuid; bad length: 3"},
      {"binary bool", "\x01", oid::kBool, 1,
       "pq: don't know how to decode binary parameter of type 16"},
      {"binary numeric", "xx", oid::kNumeric, 1,
       "pq: don't know how to decode binary parameter of type 1700"},
      {"int8 not a number", "12a", oid::kInt8, 0,
       "pq: strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"int8 too large", "9223372036854775808", oid::kInt8, 0,
       "pq: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"float not a number", "one", oid::kFloat8, 0,
       "pq: strconv.ParseFloat: parsing \"one\": invalid syntax"},
      {"binary int4 short", std::string("\x00\x01", 2), oid::kInt4, 1,
       "pq: unable to decode binary integer of type 23; bad length: 2"},
      {"timestamp leftovers", "2024-03-10 12:34:56+02xyz", oid::kTimestamptz, 0,
       "pq: expected end of input, got xyz"},
  };
  for (const auto& c : cases) {
    auto got = DecodeValue(c.raw, c.type, c.format, nullptr);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

TEST(Timestamp, ReadsEveryPart) {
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
  for (const char* bad : {"2024-3-10", "2024-03-10 12:34", "abcd-03-10", "2024-03-10 12:34:56 AD",
                          "2024-03-10 12:34:56+2"}) {
    EXPECT_FALSE(velmora::ParseTimestamp(bad, nullptr).ok()) << bad;
  }
}

TEST(Timestamp, PlacedInServerZoneOnlyWhenOffsetsAgree) {
  auto berlin = velmora::Location::Load("Europe/Berlin");
  ASSERT_NE(berlin, nullptr) << "system time-zone database missing";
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

// ---- scanning conversions ----

TEST(Scan, SuccessfulConversions) {
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
  std::optional<std::string> os = "x";
  std::optional<int64_t> oi = 5;
  std::optional<double> od = 1;

  auto ok = [](const Value& v, velmora::ScanDest dest) {
    auto st = velmora::ConvertAssign(v, dest);
    EXPECT_TRUE(st.ok()) << st.error().message;
  };
  ok(Value(int64_t{7}), &i);
  EXPECT_EQ(i, 7);
  ok(Value(std::string("-12")), &i);
  EXPECT_EQ(i, -12);
  ok(Value(Bytes{"42"}), &i);
  EXPECT_EQ(i, 42);
  ok(Value(int64_t{3}), &d);
  EXPECT_EQ(d, 3.0);
  ok(Value(Bytes{"12.5"}), &d);  // numeric
  EXPECT_EQ(d, 12.5);
  ok(Value(Bytes{"NaN"}), &d);
  EXPECT_TRUE(std::isnan(d));
  ok(Value(Bytes{"99.50"}), &s);
  EXPECT_EQ(s, "99.50");
  ok(Value(true), &s);
  EXPECT_EQ(s, "true");
  ok(Value(false), &s);
  EXPECT_EQ(s, "false");
  ok(Value(int64_t{-3}), &s);
  EXPECT_EQ(s, "-3");
  ok(Value(1e6), &s);
  EXPECT_EQ(s, "1e+06");
  ok(Value(0.000125), &s);
  EXPECT_EQ(s, "0.000125");
  ok(Value(123456.5), &s);
  EXPECT_EQ(s, "123456.5");
  ok(Value(At(1710066896, 120000000, 7200)), &s);
  EXPECT_EQ(s, "2024-03-10T12:34:56.12+02:00");
  ok(Value(Bytes{"t"}), &b);
  EXPECT_TRUE(b);
  ok(Value(std::string("FALSE")), &b);
  EXPECT_FALSE(b);
  ok(Value(int64_t{1}), &b);
  EXPECT_TRUE(b);
  ok(Value(), &os);
  EXPECT_FALSE(os.has_value());
  ok(Value(std::string("v")), &os);
  EXPECT_EQ(os, std::optional<std::string>("v"));
  ok(Value(), &oi);
  EXPECT_FALSE(oi.has_value());
  ok(Value(int64_t{9}), &oi);
  EXPECT_EQ(oi, std::optional<int64_t>(9));
  ok(Value(), &od);
  EXPECT_FALSE(od.has_value());
}

TEST(Scan, FailuresAreWordedLikeTheUsualHandle) {
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
  std::optional<int64_t> oi;
  struct Case {
    Value v;
    velmora::ScanDest dest;
    std::string want;
  } cases[] = {
      {Value(), &i, "converting NULL to int64 is unsupported"},
      {Value(), &d, "converting NULL to float64 is unsupported"},
      {Value(), &s, "converting NULL to string is unsupported"},
      {Value(), &b, "sql/driver: couldn't convert <nil> (<nil>) into type bool"},
      {Value(std::string("abc")), &i,
       "converting driver.Value type string (\"abc\") to a int64: invalid syntax"},
      {Value(Bytes{"1.5"}), &i,
       "converting driver.Value type []uint8 (\"1.5\") to a int64: invalid syntax"},
      {Value(2.5), &i, "converting driver.Value type float64 (\"2.5\") to a int64: invalid syntax"},
      {Value(Bytes{"99999999999999999999"}), &i,
       "converting driver.Value type []uint8 (\"99999999999999999999\") to a int64: value out "
       "of range"},
      {Value(std::string("x\ny")), &d,
       "converting driver.Value type string (\"x\\ny\") to a float64: invalid syntax"},
      {Value(Bytes{"1e999"}), &d,
       "converting driver.Value type []uint8 (\"1e999\") to a float64: value out of range"},
      {Value(std::string("maybe")), &b, "sql/driver: couldn't convert \"maybe\" into type bool"},
      {Value(int64_t{2}), &b, "sql/driver: couldn't convert 2 into type bool"},
      {Value(0.5), &b, "sql/driver: couldn't convert 0.5 (float64) into type bool"},
      {Value(true), &i, "converting driver.Value type bool (\"true\") to a int64: invalid syntax"},
      {Value(Bytes{"x"}), &oi,
       "converting driver.Value type []uint8 (\"x\") to a int64: invalid syntax"},
  };
  for (const auto& c : cases) {
    auto st = velmora::ConvertAssign(c.v, c.dest);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST(GoText, QuotingAndFloats) {
  EXPECT_EQ(velmora::GoQuoteByte('R'), "'R'");
  EXPECT_EQ(velmora::GoQuoteByte('\''), "'\\''");
  EXPECT_EQ(velmora::GoQuoteByte('\0'), "'\\x00'");
  EXPECT_EQ(velmora::GoQuoteByte('\n'), "'\\n'");
  EXPECT_EQ(velmora::GoQuoteByte('\x85'), "'\\u0085'");
  EXPECT_EQ(velmora::GoQuoteByte('\xe9'), "'é'");
  EXPECT_EQ(velmora::GoQuote("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  EXPECT_EQ(velmora::GoQuote("h\xc3\xa9"), "\"hé\"");
  EXPECT_EQ(velmora::GoQuote("\xff"), "\"\\xff\"");
  struct F {
    double v;
    const char* want;
  } floats[] = {{0, "0"},         {1, "1"},
                {-2.5, "-2.5"},   {100000, "100000"},
                {1e6, "1e+06"},   {1.5e21, "1.5e+21"},
                {1e-4, "0.0001"}, {1e-5, "1e-05"},
                {0.1, "0.1"},     {123456789.0, "1.23456789e+08"}};
  for (const auto& f : floats) EXPECT_EQ(velmora::FormatFloat(f.v), f.want) << f.v;
}

}  // namespace
