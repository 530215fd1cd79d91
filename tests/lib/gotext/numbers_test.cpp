/*
 * Checks number parsing and formatting that follows Go's strconv. The parsers return a NumError
 * and store the value through a pointer, and the tables check both. On kRange the stored value is
 * the nearest limit or an infinity; on kSyntax it is not checked. The last tests cover FormatFloat
 * and the wording of the error texts.
 */
#include "gotext/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using gotext::NumError;

TEST(ParseInt64, DecimalWithOptionalSign) {
  struct Case {
    const char* text;
    NumError err;
    int64_t value;  // also the clamped value on kRange
  };
  // The two limits are accepted and one step beyond either of them is a range error that stores
  // the limit on that side. The whole text must be a number, so a space before or after it is a
  // syntax error. Leading zeros don't switch to octal, and prefixes and underscores are refused.
  const Case cases[] = {
      {"0", NumError::kNone, 0},
      {"+42", NumError::kNone, 42},
      {"-42", NumError::kNone, -42},
      {"007", NumError::kNone, 7},
      {"9223372036854775807", NumError::kNone, INT64_MAX},
      {"-9223372036854775808", NumError::kNone, INT64_MIN},
      {"9223372036854775808", NumError::kRange, INT64_MAX},
      {"-9223372036854775809", NumError::kRange, INT64_MIN},
      {"99999999999999999999999", NumError::kRange, INT64_MAX},
      {"", NumError::kSyntax, 0},
      {"-", NumError::kSyntax, 0},
      {" 1", NumError::kSyntax, 0},
      {"1 ", NumError::kSyntax, 0},
      {"1a", NumError::kSyntax, 0},
      {"0x10", NumError::kSyntax, 0},
      {"1_000", NumError::kSyntax, 0},
      {"--1", NumError::kSyntax, 0},
      // A bad digit after an overflow is still a syntax error, as in Go.
      {"99999999999999999999999x", NumError::kSyntax, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(gotext::ParseInt64(c.text, &v), c.err) << c.text;
    // A range error still stores a value, so only syntax errors skip this check.
    if (c.err != NumError::kSyntax) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ParseUint64, DigitsInABase) {
  struct Case {
    const char* digits;
    int base;
    NumError err;
    uint64_t value;
  };
  // Letters count in either case, and a digit must be below the base: "8" is a syntax error in
  // base 8. No sign is taken, so "-1" is a syntax error and not a range error. A 1 followed by
  // sixteen zeros in base 16 is 2^64, one above UINT64_MAX.
  const Case cases[] = {
      {"ff", 16, NumError::kNone, 255},
      {"FF", 16, NumError::kNone, 255},
      {"777", 8, NumError::kNone, 511},
      {"101", 2, NumError::kNone, 5},
      {"18446744073709551615", 10, NumError::kNone, UINT64_MAX},
      {"ffffffffffffffff", 16, NumError::kNone, UINT64_MAX},
      {"18446744073709551616", 10, NumError::kRange, UINT64_MAX},
      {"10000000000000000", 16, NumError::kRange, UINT64_MAX},
      {"8", 8, NumError::kSyntax, 0},
      {"2", 2, NumError::kSyntax, 0},
      {"g", 16, NumError::kSyntax, 0},
      {"", 10, NumError::kSyntax, 0},
      {"-1", 10, NumError::kSyntax, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(gotext::ParseUint64(c.digits, c.base, &v), c.err) << c.digits << " base " << c.base;
    if (c.err != NumError::kSyntax) {
      EXPECT_EQ(v, c.value) << c.digits;
    }
  }
}

TEST(ParseFloat64, DecimalFormsAndSpecialWords) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    NumError err;
    double value;  // ignored for kSyntax; NaN compared as NaN
  };
  // Too large and too small are treated differently: 1e400 is a range error with an infinity,
  // while 1e-400 is a plain success with 0. Infinity may carry a sign but "+nan" may not. The
  // special words ignore case and must be complete, so "infin" is refused. Digits are needed on at
  // least one side of the point and after an "e".
  const Case cases[] = {
      {"0", NumError::kNone, 0},
      {"2.5", NumError::kNone, 2.5},
      {"-2.5", NumError::kNone, -2.5},
      {"+3", NumError::kNone, 3},
      {".5", NumError::kNone, 0.5},
      {"5.", NumError::kNone, 5},
      {"1E+3", NumError::kNone, 1000},
      {"1.5e-1", NumError::kNone, 0.15},
      {"1e-400", NumError::kNone, 0},  // an underflow reads as zero
      {"inf", NumError::kNone, inf},
      {"-Infinity", NumError::kNone, -inf},
      {"+INF", NumError::kNone, inf},
      {"NaN", NumError::kNone, std::nan("")},
      {"1e400", NumError::kRange, inf},
      {"-1e400", NumError::kRange, -inf},
      // A long mantissa with a negative exponent still overflows.
      {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000e-5",
       NumError::kRange, inf},
      {"", NumError::kSyntax, 0},
      {".", NumError::kSyntax, 0},
      {"1e", NumError::kSyntax, 0},
      {"1.2.3", NumError::kSyntax, 0},
      {" 1", NumError::kSyntax, 0},
      {"0x10", NumError::kSyntax, 0},
      {"1_000", NumError::kSyntax, 0},
      {"+nan", NumError::kSyntax, 0},
      {"infin", NumError::kSyntax, 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(gotext::ParseFloat64(c.text, &v), c.err) << c.text;
    if (c.err == NumError::kSyntax) continue;
    // NaN is not equal to itself, so EXPECT_EQ would fail even for a correct result.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v)) << c.text;
    } else {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double z = 1;
  ASSERT_EQ(gotext::ParseFloat64("-0", &z), NumError::kNone);
  // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(z));
}

TEST(FormatFloat, ShortestFormWithGoExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e-4 is plain and 1e-5 is not; 100000 is plain and 1e6 is not. The size of the value decides
  // and not the digits, so 123456789 takes an exponent although all its digits are needed.
  // Exponents have at least two digits, and positive infinity is written with its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {0.1, "0.1"},
      {123456789.0, "1.23456789e+08"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(gotext::FormatFloat(c.v), c.text) << c.v;
}

TEST(NumErrorText, StrconvWording) {
  // The parsed text is quoted and escaped, so its newline shows as \n and the message stays on one
  // line. The function name goes in front as given.
  EXPECT_EQ(gotext::NumErrorText("strconv.ParseInt", "1\n", NumError::kSyntax),
            "strconv.ParseInt: parsing \"1\\n\": invalid syntax");
  EXPECT_EQ(gotext::NumErrorText("strconv.ParseFloat", "1e999", NumError::kRange),
            "strconv.ParseFloat: parsing \"1e999\": value out of range");
}

}  // namespace
