/*
 * Checks how FormatValue writes a double: the shortest digits that read back to the same value,
 * with an exponent below 1e-4 and from 1e6 up. A table pins exact texts at the edges and for
 * special values. A random run then tests the general properties by parsing the text again with
 * strtod.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "expo/encode.h"

namespace {

struct Case {
  double value;
  const char* text;
};

TEST(FormatValue, ShortestDigitsAndExponentRule) {
  const double inf = std::numeric_limits<double>::infinity();
  // The choice of form depends on the value, not on the number of digits: 999999.5 stays plain and
  // 1e6 becomes "1e+06". At the low end 0.0001 is plain and 9.999e-05 is not. Zero keeps its sign,
  // and 5e-324 is the smallest positive double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {12.5, "12.5"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {-123456.5, "-123456.5"},
      {123456.789, "123456.789"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567, "1.234567e+06"},
      {1234567.5, "1.2345675e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0001, "-0.0001"},
      {9.999e-05, "9.999e-05"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expo::FormatValue(c.value), c.text) << "value " << c.text;
  }
}

// Random doubles of all magnitudes read back to themselves and follow the form rule.
TEST(FormatValue, RoundTripsAndFollowsTheFormRule) {
  // The fixed seed gives the same values on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> exp_dist(-12, 12);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  for (int i = 0; i < 20000; ++i) {
    const int e = exp_dist(rng);
    double v = mant(rng) * std::pow(10.0, e);
    // Small values round to zero here, and the sign change below can turn that into -0, so the
    // checks after it must cope with zero.
    if (i % 3 == 0) v = std::round(v);  // whole numbers too
    if (i % 2 == 0) v = -v;
    const std::string s = expo::FormatValue(v);
    char* end = nullptr;
    const double back = std::strtod(s.c_str(), &end);
    ASSERT_EQ(*end, '\0') << s;
    // -0 and 0 compare equal, so the sign of zero is not tested here; the table above does that.
    ASSERT_EQ(back, v) << s;
    const double mag = std::fabs(v);
    // Zero is below 1e-4 but is written without an exponent, hence the separate test.
    const bool want_exp = mag != 0 && (mag < 1e-4 || mag >= 1e6);
    const auto epos = s.find('e');
    ASSERT_EQ(epos != std::string::npos, want_exp) << s;
    if (want_exp) {
      // Sign and at least two digits after "e".
      ASSERT_TRUE(s[epos + 1] == '+' || s[epos + 1] == '-') << s;
      // Subtracting 2 skips the "e" and the sign: "1e+06" has size 5 and epos 1, which leaves 2
      // digits.
      ASSERT_GE(s.size() - epos - 2, 2u) << s;
    }
    // Never more digits than needed: one significant digit fewer must not read back.
    const std::string mant_part = s.substr(0, epos);
    std::string digits;
    for (char c : mant_part) {
      if (c >= '0' && c <= '9') digits += c;
    }
    // Leading zeros are not significant: "-0.00012345" has given "000012345" so far and becomes
    // "12345". For zero nothing is left, and the sig > 1 test below skips it.
    digits.erase(0, digits.find_first_not_of('0'));
    // Plain whole numbers are left out because their trailing zeros only hold the place: 1200 has
    // 4 digits, yet 2 are enough to read it back.
    if (want_exp || mant_part.find('.') != std::string::npos) {
      const int sig = static_cast<int>(digits.size());
      if (sig > 1) {
        char shorter[64];
        // The precision counts digits after the point, so sig - 2 gives sig - 1 significant
        // digits. For 2.57, sig is 3 and "2.6e+00" is tried, which must read back as another
        // value.
        std::snprintf(shorter, sizeof shorter, "%.*e", sig - 2, v);
        ASSERT_NE(std::strtod(shorter, nullptr), v) << s << " vs " << shorter;
      }
    }
  }
}

}  // namespace
