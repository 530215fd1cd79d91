// The conversions of scanning with their failure texts.
#include "velmora/scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "time_at.h"
#include "velmora/values.h"

namespace {

using velmora::Bytes;
using velmora::Value;
using velmora_test::At;

// The same variables take one result after another, and every expected value differs from what the
// variable held before, so a conversion that reports success but writes nothing fails its check.
// Rows added here should keep to that.
TEST(Scan, SuccessfulConversions) {
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
  // Filled beforehand, so that the NULL rows below show an optional being emptied and not merely
  // staying empty.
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
  // NaN is unequal even to itself, so the result has to be checked with isnan.
  ok(Value(Bytes{"NaN"}), &d);
  EXPECT_TRUE(std::isnan(d));
  // Text goes into a string as it stands: a detour through a double would drop the last zero and
  // give 99.5.
  ok(Value(Bytes{"99.50"}), &s);
  EXPECT_EQ(s, "99.50");
  ok(Value(true), &s);
  EXPECT_EQ(s, "true");
  ok(Value(false), &s);
  EXPECT_EQ(s, "false");
  ok(Value(int64_t{-3}), &s);
  EXPECT_EQ(s, "-3");
  // The exponent form depends on the size of the number: a million turns into 1e+06, while
  // 0.000125 and 123456.5 below stay in plain notation.
  ok(Value(1e6), &s);
  EXPECT_EQ(s, "1e+06");
  ok(Value(0.000125), &s);
  EXPECT_EQ(s, "0.000125");
  ok(Value(123456.5), &s);
  EXPECT_EQ(s, "123456.5");
  // 1710066896 is 10:34:56 UTC; the offset of 7200 seconds moves the clock to 12:34:56 and is
  // written as +02:00. The 120000000 nanoseconds shrink to .12 because trailing zeros are dropped.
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

// Whole messages are compared, so wording, quoting and type names are all fixed here. Bytes are
// reported as []uint8 and text as string, even when the characters inside are the same.
TEST(Scan, FailuresAreWordedLikeTheUsualHandle) {
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
  std::optional<int64_t> oi;
  // Each destination points at a local of the type under test. NULL is refused by the plain types,
  // with a wording of its own for bool. Digits beyond the int64 limit 9223372036854775807 give
  // "value out of range", not "invalid syntax"; a newline in the value is shown escaped as \n; and
  // a filled optional reports bad text just as a plain int64 does.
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
    // Has to stop the test on success, since the next line reads the error.
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message, c.want);
  }
}

// A timestamp column into a nullable time: a time as it is, anything else read as RFC 3339
// text; text that does not read is kept apart and never fails the scan.
TEST(Scan, NullableTime) {
  // The middle of each expected message: it closes the quote opened before the offending text and
  // names the layout. A row supplies the text in front of it and the reason after it.
  constexpr const char* kAs = "\" as \"2006-01-02T15:04:05Z07:00\": ";
  // Only the instant is kept, not the offset: 08:00 at +08:00 is midnight UTC, 1704067200. For the
  // year 10000 the reader takes four digits, "1000", and then meets "0-01-01" where a dash is due.
  // With an offset of 561 seconds the text says +00:09, which is 540, so reading it back lands 21
  // seconds later.
  struct Case {
    Value v;
    std::optional<gotext::Instant> value;
    std::string unread;  // empty: nothing kept apart
  } cases[] = {
      {Value(), std::nullopt, ""},
      {Value(std::string()), std::nullopt, ""},
      {Value(At(1710066896, 120000000, 7200)), gotext::Instant{1710066896, 120000000}, ""},
      {Value(At(-1, 5)), gotext::Instant{-1, 5}, ""},
      {Value(std::string("2024-01-01T00:00:00.5Z")), gotext::Instant{1704067200, 500000000}, ""},
      {Value(Bytes{"2024-01-01T08:00:00+08:00"}), gotext::Instant{1704067200, 0}, ""},
      {Value(std::string("garbage")), std::nullopt,
       std::string("parsing time \"garbage") + kAs + "cannot parse \"garbage\" as \"2006\""},
      {Value(Bytes{"infinity"}), std::nullopt,
       std::string("parsing time \"infinity") + kAs + "cannot parse \"infinity\" as \"2006\""},
      {Value(int64_t{5}), std::nullopt,
       std::string("parsing time \"5") + kAs + "cannot parse \"5\" as \"2006\""},
      // A five-digit year has no RFC 3339 text: it fails as its text always has.
      {Value(At(253402300800)), std::nullopt,
       std::string("parsing time \"10000-01-01T00:00:00Z") + kAs +
           "cannot parse \"0-01-01T00:00:00Z\" as \"-\""},
      // The text drops an offset's seconds (local mean time): read as that text reads.
      {Value(At(-2208988800, 0, 561)), gotext::Instant{-2208988800 + 21, 0}, ""},
  };
  for (const auto& c : cases) {
    // Starts with an old time and an old error, so a conversion that forgets to reset either field
    // is caught, also in the rows that expect both to be empty.
    velmora::NullableTime t{gotext::Instant{42, 0}, base::Error("stale")};
    auto st = velmora::ConvertAssign(c.v, &t);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(t.value, c.value) << velmora::ValueText(c.v);
    EXPECT_EQ(t.unread ? t.unread->message : "", c.unread) << velmora::ValueText(c.v);
  }
}

// Every type is combined with every raw text, sensible or not, and the shortcut AssignText is held
// against DecodeValue followed by ConvertAssign. The shortcut may decline whatever it likes; what
// it accepts has to match.
TEST(Scan, TextValuesGoStraightInOnlyWhereTheLongWayGivesTheSame) {
  namespace oid = velmora::oid;
  const uint32_t types[] = {
      oid::kBool,    oid::kBytea, oid::kChar, oid::kName,        oid::kInt8,        oid::kInt2,
      oid::kInt4,    oid::kText,  oid::kOid,  oid::kLargeObject, oid::kFloat4,      oid::kFloat8,
      oid::kVarchar, oid::kDate,  oid::kTime, oid::kTimestamp,   oid::kTimestamptz, oid::kTimetz,
      oid::kNumeric, oid::kUuid,  3802};
  // Chosen for where the two ways could part: the int64 limits and one past the upper one, signs,
  // a negative zero, blanks. If "0042" is decoded to the number 42, its text becomes "42", so
  // copying the raw characters into a string would differ.
  const char* raws[] = {"42",
                        "-7",
                        "0042",
                        "-0",
                        "+5",
                        "9223372036854775807",
                        "9223372036854775808",
                        "-9223372036854775808",
                        "1.5",
                        "1e3",
                        "0.1",
                        "NaN",
                        "Infinity",
                        "-Infinity",
                        "3.4e39",
                        "t",
                        "true",
                        "",
                        "abc",
                        "\\x41",
                        "2024-03-10 12:34:56",
                        " 5",
                        "0x1F",
                        "1_000",
                        "12:00:00"};
  // Doubles compared by their bits: the sign of a zero and NaN count.
  auto bits = [](double d) {
    // With == a lost minus sign on zero would go unnoticed and two equal NaN results would count
    // as different. Copying the bytes into an integer avoids both.
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  };
  auto same = [](const auto& v) { return v; };
  // Counts the accepted combinations, so that a shortcut which declines everything cannot pass by
  // never being compared.
  int direct = 0;
  for (uint32_t type : types) {
    for (const char* raw : raws) {
      auto decoded = velmora::DecodeValue(raw, type, 0, nullptr);
      const std::string where = std::to_string(type) + " \"" + raw + "\"";
      // Whatever goes straight in equals the long way's result; whatever does not leaves the
      // destination as it was.
      auto agree = [&](auto before, auto key) {
        // Both copies start from the same value, and key turns a value into the form in which it
        // is compared.
        auto fast = before, slow = before;
        if (!velmora::AssignText(raw, type, &fast)) {
          EXPECT_EQ(key(fast), key(before)) << where;
          return;
        }
        ++direct;
        // A text the decoder refuses must not have been accepted by the shortcut. The assertion
        // leaves only this lambda, so the remaining combinations still run.
        ASSERT_TRUE(decoded.ok()) << where;
        ASSERT_TRUE(velmora::ConvertAssign(*decoded, &slow).ok()) << where;
        EXPECT_EQ(key(fast), key(slow)) << where;
      };
      // None of the raw texts yields 99 or "before", so an untouched destination can be told from
      // a written one.
      agree(int64_t{99}, same);
      agree(99.0, bits);
      agree(std::string("before"), same);
      bool b = false;
      EXPECT_FALSE(velmora::AssignText(raw, type, &b)) << where;  // always the long way
    }
  }
  // What the statistics statements read most goes straight in.
  int64_t i = 0;
  double d = 0;
  std::string s;
  EXPECT_TRUE(velmora::AssignText("12345", oid::kInt8, &i));
  EXPECT_EQ(i, 12345);
  EXPECT_TRUE(velmora::AssignText("16384", oid::kOid, &i));
  EXPECT_EQ(i, 16384);
  EXPECT_TRUE(velmora::AssignText("0.25", oid::kFloat8, &d));
  EXPECT_EQ(d, 0.25);
  EXPECT_TRUE(velmora::AssignText("1234.5000", oid::kNumeric, &d));
  EXPECT_EQ(d, 1234.5);
  EXPECT_TRUE(velmora::AssignText("pg_catalog", oid::kName, &s));
  EXPECT_EQ(s, "pg_catalog");
  EXPECT_GT(direct, 100);
  // A null destination is left to the long way, which reports it.
  EXPECT_FALSE(velmora::AssignText("1", oid::kInt8, static_cast<int64_t*>(nullptr)));
}

}  // namespace
