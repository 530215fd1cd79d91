// The driver's Go-style texts: quoted texts and characters, the shortest float form.
#include <gtest/gtest.h>

#include "gotext/numbers.h"
#include "gotext/quote.h"

namespace {

TEST(GoText, QuotingAndFloats) {
  EXPECT_EQ(gotext::QuoteByte('R'), "'R'");
  EXPECT_EQ(gotext::QuoteByte('\''), "'\\''");
  EXPECT_EQ(gotext::QuoteByte('\0'), "'\\x00'");
  EXPECT_EQ(gotext::QuoteByte('\n'), "'\\n'");
  // The byte is taken as a code point: 0x85 is the control character U+0085 and is escaped, while
  // 0xe9 below is the printable U+00E9 and is written as UTF-8.
  EXPECT_EQ(gotext::QuoteByte('\x85'), "'\\u0085'");
  EXPECT_EQ(gotext::QuoteByte('\xe9'), "'é'");
  EXPECT_EQ(gotext::Quote("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  EXPECT_EQ(gotext::Quote("h\xc3\xa9"), "\"hé\"");
  EXPECT_EQ(gotext::Quote("\xff"), "\"\\xff\"");
  // The rows sit on both sides of each switch to an exponent: 100000 against 1e+06, and 0.0001
  // against 1e-05.
  struct F {
    double v;
    const char* want;
  } floats[] = {{0, "0"},         {1, "1"},
                {-2.5, "-2.5"},   {100000, "100000"},
                {1e6, "1e+06"},   {1.5e21, "1.5e+21"},
                {1e-4, "0.0001"}, {1e-5, "1e-05"},
                {0.1, "0.1"},     {123456789.0, "1.23456789e+08"}};
  for (const auto& f : floats) EXPECT_EQ(gotext::FormatFloat(f.v), f.want) << f.v;
}

}  // namespace
