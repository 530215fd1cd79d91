/*
 * Checks how logger::AppendValue writes a value into a key=value line: as it is when each
 * character is in a small plain set, otherwise in double quotes with escapes. One table of inputs
 * and expected texts drives a single test, covering punctuation, control characters, and valid and
 * broken UTF-8.
 */
#include "logger/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct ValueCase {
  std::string in;
  std::string want;
};

class AppendValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(AppendValueTest, BareOrQuoted) {
  // Starting from a non-empty string shows that the value is added behind the existing text and
  // does not replace it.
  std::string out = "k=";
  logger::AppendValue(out, GetParam().in);
  EXPECT_EQ(out, "k=" + GetParam().want);
}

// The nul entry passes its length, as the text would otherwise end at the zero byte. A character
// above U+FFFF needs the eight-digit \U form. Overlong forms (C0 AF) and surrogates (ED A0 80) are
// invalid UTF-8, so each byte is escaped separately.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendValueTest,
    ::testing::Values(
        // Only letters, digits and - . / @ ^ _ + stay bare.
        ValueCase{"info", "info"}, ValueCase{"a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
        ValueCase{"", ""}, ValueCase{"two words", "\"two words\""}, ValueCase{"a:b", "\"a:b\""},
        ValueCase{"a=b", "\"a=b\""}, ValueCase{"50%", "\"50%\""},
        ValueCase{"2025-03-01T12:00:00+08:00", "\"2025-03-01T12:00:00+08:00\""},
        // Escapes inside quotes.
        ValueCase{"version: 1.0.0\n", "\"version: 1.0.0\\n\""},
        ValueCase{"say \"hi\"", "\"say \\\"hi\\\"\""}, ValueCase{"C:\\dir", "\"C:\\\\dir\""},
        ValueCase{"tab\there", "\"tab\\there\""}, ValueCase{"cr\r", "\"cr\\r\""},
        ValueCase{std::string("nul\0x", 5), "\"nul\\x00x\""},
        ValueCase{"\a\b\f\v", "\"\\a\\b\\f\\v\""}, ValueCase{"esc\x1b[0m", "\"esc\\x1b[0m\""},
        ValueCase{"del\x7f", "\"del\\x7f\""},
        // Printable non-ASCII text is kept, non-printable characters become \u or \U escapes,
        // broken UTF-8 bytes become \x escapes.
        ValueCase{"caf\xC3\xA9", "\"caf\xC3\xA9\""}, ValueCase{"1.5\xC2\xB5s", "\"1.5\xC2\xB5s\""},
        ValueCase{"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
        ValueCase{"nb\xC2\xA0sp", "\"nb\\u00a0sp\""}, ValueCase{"\xC2\x85", "\"\\u0085\""},
        ValueCase{"\xE2\x80\xA8", "\"\\u2028\""}, ValueCase{"\xEF\xBB\xBF", "\"\\ufeff\""},
        ValueCase{"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
        ValueCase{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""}, ValueCase{"bad\xFF", "\"bad\\xff\""},
        ValueCase{"\xC3", "\"\\xc3\""}, ValueCase{"\xC0\xAF", "\"\\xc0\\xaf\""},
        ValueCase{"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""}));

}  // namespace
