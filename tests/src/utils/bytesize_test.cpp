/*
 * Table-driven checks of utils::ParseBytes, which turns a size text into a 64-bit byte count or an
 * error. One test compares the parsed counts, the other the exact error texts, so rewording a
 * message breaks it.
 */
#include "utils/bytesize.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseBytes, ReadsSizes) {
  // Names with an "i" scale by 1024, the others by 1000, and case is ignored. Commas are dropped
  // before scaling: "1,000 KiB" gives 1000 * 1024 = 1024000. The 15eib row exceeds the signed
  // 64-bit range, hence its u suffix.
  const std::vector<std::pair<std::string, uint64_t>> rows = {
      {"10MB", 10000000},
      {"10mb", 10000000},
      {"10 MB", 10000000},
      {"10\tMb ", 10000000},
      {"1,000 KiB", 1024000},
      {"1,000", 1000},
      {"42", 42},
      {"42b", 42},
      {"0", 0},
      {"1k", 1000},
      {"1kb", 1000},
      {"1ki", 1024},
      {"1KIB", 1024},
      {"1.5mi", 1572864},
      {"2m", 2000000},
      {"1g", 1000000000},
      {"1gib", 1073741824},
      {"1t", 1000000000000},
      {"1tib", 1099511627776},
      {"1p", 1000000000000000},
      {"1pib", 1125899906842624},
      {"1e", 1000000000000000000},
      {"1eib", 1152921504606846976},
      {"15eib", 17293822569102704640u},
      {"1.9", 1},  // a fraction of a byte is cut off
      {"2.5k", 2500},
      {"1.", 1},
  };
  for (const auto& [text, bytes] : rows) {
    auto r = utils::ParseBytes(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, bytes) << text;
  }
}

TEST(ParseBytes, ErrorTexts) {
  // The quoted text is the number part alone, so a leading space or minus sign leaves it empty.
  // 16eib is 2^64, one past the largest uint64_t.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 10MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"-1", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3MB", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {",", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"10 XB", "unhandled size name: xb"},
      {"10 M B", "unhandled size name: m b"},
      {"1e3", "unhandled size name: e3"},
      {"16eib", "too large: 16eib"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"20000 PB", "too large: 20000 PB"},
  };
  for (const auto& [text, msg] : rows) {
    auto r = utils::ParseBytes(text);
    // ASSERT leaves the test at the first row that parses, before error() is read.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, msg) << text;
  }
}

}  // namespace
