/*
 * Pins down which number texts are read, to what value, and the exact wording of each refusal, as
 * callers pass these messages on. Each table row is one input with its expected value or message,
 * and the input is printed when a row fails. ParseTruncatedInt reads through the float syntax
 * first, so its errors carry the name of whichever stage refused.
 */
#include "cli/strconv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

namespace {

TEST(ParseFloat, AcceptsDecimalNumbers) {
  const std::vector<std::pair<std::string, double>> rows = {
      {"0", 0},         {"2.9", 2.9}, {"-2.9", -2.9}, {"+3", 3},  {"1e3", 1000}, {"1E+3", 1000},
      {"1.5e-1", 0.15}, {".5", 0.5},  {"5.", 5},      {"007", 7}, {"1e-400", 0},  // underflow reads
                                                                                  // as zero
  };
  for (const auto& [in, v] : rows) {
    auto r = cli::ParseFloat(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().message;
    EXPECT_DOUBLE_EQ(*r, v) << in;
  }
  // Infinity and NaN are words accepted in any letter case. NaN equals nothing, itself included,
  // so these need isinf and isnan and cannot be rows of the table.
  EXPECT_TRUE(std::isinf(*cli::ParseFloat("inf")));
  EXPECT_TRUE(std::isinf(*cli::ParseFloat("-Infinity")));
  EXPECT_LT(*cli::ParseFloat("-INF"), 0);
  EXPECT_TRUE(std::isnan(*cli::ParseFloat("NaN")));
}

// Blanks, hexadecimal and digit separators are refused, so a caller has to trim its text first.
// Size matters in one direction only: 1e400 is out of range, while 1e-400 above reads as 0.
TEST(ParseFloat, RefusesWithGoErrors) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1e", "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1.2.3", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {" 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1 ", "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"0x10", "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1_000", "strconv.ParseFloat: parsing \"1_000\": invalid syntax"},
      {"+nan", "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infin", "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"--1", "strconv.ParseFloat: parsing \"--1\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
  };
  for (const auto& [in, msg] : rows) {
    auto r = cli::ParseFloat(in);
    // Asserted, not expected, because the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message, msg);
  }
}

// The fraction is dropped, not rounded: 2.9 gives 2 and -2.9 gives -2. Doubles just below 2^63 are
// 1024 apart, which makes 2^63 - 1024 the largest value that fits, while -2^63 is itself a double
// and fits exactly.
TEST(ParseTruncatedInt, CutsTowardZero) {
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"0.999", 0},
      {"100", 100},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854774784", 9223372036854774784},  // largest double below 2^63
  };
  for (const auto& [in, v] : rows) {
    auto r = cli::ParseTruncatedInt(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().message;
    EXPECT_EQ(*r, v) << in;
  }
  // "x" fails as a float and so names ParseFloat. The others are readable floats that have no
  // int64_t value, and name ParseInt: 2^63 and -inf are out of range, nan is a syntax error.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"1e19", "strconv.ParseInt: parsing \"1e19\": value out of range"},
      {"-inf", "strconv.ParseInt: parsing \"-inf\": value out of range"},
      {"nan", "strconv.ParseInt: parsing \"nan\": invalid syntax"},
      {"x", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
  };
  for (const auto& [in, msg] : errors) {
    auto r = cli::ParseTruncatedInt(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message, msg);
  }
}

// The error number is passed in, so none of these paths has to exist. The system's text starts
// with a capital, as in "No such file or directory", and is expected here in lower case after the
// operation and the path.
TEST(PathError, LowerCasesTheReason) {
  EXPECT_EQ(cli::PathError("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(cli::PathError("read", "/d", EISDIR), "read /d: is a directory");
  EXPECT_EQ(cli::PathError("open", "/p", EACCES), "open /p: permission denied");
}

}  // namespace
