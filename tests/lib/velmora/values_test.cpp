// Column values: decoding by type OID and format.
#include "velmora/values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "time_at.h"

namespace {

using velmora::Bytes;
using velmora::DecodeValue;
using velmora::Time;
using velmora::Value;
using velmora_test::At;
namespace oid = velmora::oid;

// Feeds raw column bytes to DecodeValue under a type OID and a format, 0 for text and 1 for
// binary. Text types come back as std::string, while numeric, name, oid and uuid stay Bytes in
// their text spelling, and so does an infinite timestamp. Binary integers are big-endian, signed
// and widened to int64_t: ff ff ff fe as int4 gives -2, and 01 00 as int2 gives 1 * 256 + 0 = 256.
TEST(Decode, TextAndBinaryByType) {
  struct Case {
    const char* name;
    // Binary rows holding a zero byte pass an explicit length, since a bare literal would end at
    // the first zero: 00 01 would arrive as an empty string.
    std::string raw;
    uint32_t type;
    int16_t format;
    // Times without a date are counted from the base -62167219200 and shifted to UTC: 01:00:00+02
    // lies 3600 - 7200 = -3600 seconds from that base, with the offset 7200 kept beside it.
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
    // The ASSERT leaves the test at the first row that fails to decode, so *got below is read only
    // when there is a value. A wrong value just marks its row and the loop goes on.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Errors are matched as whole strings, with the "pq: " prefix and the quoted input, so rewording a
// message breaks a row here. The int8 limit is tested at its edge: 9223372036854775808 is
// INT64_MAX plus one and must be out of range.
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

}  // namespace
