// Go-style texts: quoted texts and characters, the shortest float form.
#include "velmora/go_text.h"

#include <gtest/gtest.h>

namespace {

TEST(GoText, QuotingAndFloats) {
  EXPECT_EQ(velmora::GoQuoteByte('R'), "'R'");
  EXPECT_EQ(velmora::GoQuoteByte('\''), "'\\''");
  EXPECT_EQ(velmora::GoQuoteByte('\0'), "'\\x00'");
  EXPECT_EQ(velmora::GoQuoteByte('\n'), "'\\n'");
  // GoQuoteByte takes the byte as a code point: 0x85 is the control character U+0085 and is
  // escaped, while 0xe9 is the printable U+00E9 and appears as UTF-8.
  EXPECT_EQ(velmora::GoQuoteByte('\x85'), "'\\u0085'");
  EXPECT_EQ(velmora::GoQuoteByte('\xe9'), "'é'");
  EXPECT_EQ(velmora::GoQuote("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  EXPECT_EQ(velmora::GoQuote("h\xc3\xa9"), "\"hé\"");
  // GoQuote reads its input as UTF-8 instead, so a lone 0xff is invalid and is shown as a byte
  // escape.
  EXPECT_EQ(velmora::GoQuote("\xff"), "\"\\xff\"");
  // The exponent form starts between 100000 and 1e6 and again between 1e-4 and 1e-5, with at least
  // two exponent digits.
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
