/*
 * Trims the same texts with four sets of blanks, one column for each, and then checks that the
 * result points into the text it came from.
 */
#include "gotext/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row: a text and what each named set leaves of it, so that the sets stand side by side.
TEST(Trim, EachSetOnTheSameTexts) {
  struct Case {
    std::string text;
    std::string ascii_space, space_tab, line_blanks, space;
  };
  // The row " \t\n\v\f\r" tells the sets apart: kSpace takes the first blank only, kSpaceTab also
  // the tab, and kLineBlanks takes \n from the front and \r from the back but stops at \v and \f.
  // Rows with a NUL give their length, as a plain literal would end there.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"a", "a", "a", "a", "a"},
      {" a b ", "a b", "a b", "a b", "a b"},
      {"   ", "", "", "", ""},
      {"\t a\t", "a", "a", "a", "\t a\t"},
      {"\r\na\r\n", "a", "\r\na\r\n", "a", "\r\na\r\n"},
      {"\v\fa\f\v", "a", "\v\fa\f\v", "\v\fa\f\v", "\v\fa\f\v"},
      {" \t\n\v\f\r", "", "\n\v\f\r", "\v\f", "\t\n\v\f\r"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3),
       std::string("\0a\0", 3), std::string("\0a\0", 3)},
      {"\xC2\xA0"
       "a\xC2\x85",
       "\xC2\xA0"
       "a\xC2\x85",
       "\xC2\xA0"
       "a\xC2\x85",
       "\xC2\xA0"
       "a\xC2\x85",
       "\xC2\xA0"
       "a\xC2\x85"},                                       // Unicode spaces stay
      {"a \t b", "a \t b", "a \t b", "a \t b", "a \t b"},  // blanks inside stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::Trim(c.text, gotext::kAsciiSpace), c.ascii_space) << c.text;
    EXPECT_EQ(gotext::Trim(c.text, gotext::kSpaceTab), c.space_tab) << c.text;
    EXPECT_EQ(gotext::Trim(c.text, gotext::kLineBlanks), c.line_blanks) << c.text;
    EXPECT_EQ(gotext::Trim(c.text, gotext::kSpace), c.space) << c.text;
  }
}

TEST(Trim, TheResultLiesInsideTheText) {
  const std::string texts[] = {"", "   ", " ab ", "ab"};
  for (const auto& t : texts) {
    const std::string_view v = gotext::Trim(t, gotext::kSpace);
    // This must hold for a text of blanks too: the empty result still has to lie within the text
    // or at its end.
    EXPECT_GE(v.data(), t.data()) << t;
    EXPECT_LE(v.data() + v.size(), t.data() + t.size()) << t;
  }
}

}  // namespace
