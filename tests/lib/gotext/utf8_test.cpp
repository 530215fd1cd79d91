#include "gotext/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gotext/quote.h"

namespace {

// Each row: a text, the code points DecodeRune reads from its start onwards (-1 for a byte it
// refuses, which it steps over alone), and what the checker and the counters make of it.
TEST(Utf8, DecodeCheckAndCountOnTheSameTexts) {
  struct Case {
    std::string text;
    std::vector<int32_t> runes;  // left empty for the long rows: decoding is not their point
    bool valid;
    size_t lead_bytes;
    size_t announced;  // of a non-empty text
  };
  const Case cases[] = {
      {"", {}, true, 0, 0},
      {"a", {'a'}, true, 1, 1},
      {std::string("\0", 1), {0}, true, 1, 1},
      {"\x7F", {0x7F}, true, 1, 1},
      {"\xC2\x80", {0x80}, true, 1, 2},
      {"\xDF\xBF", {0x7FF}, true, 1, 2},
      {"\xE0\xA0\x80", {0x800}, true, 1, 3},
      {"\xEF\xBF\xBF", {0xFFFF}, true, 1, 3},
      {"\xF0\x90\x80\x80", {0x10000}, true, 1, 4},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}, true, 1, 4},  // the last code point
      {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}, true, 4, 1},
      // overlong forms
      {"\xC0\x80", {-1, -1}, false, 1, 2},
      {"\xC1\xBF", {-1, -1}, false, 1, 2},
      {"\xE0\x9F\xBF", {-1, -1, -1}, false, 1, 3},
      {"\xF0\x8F\xBF\xBF", {-1, -1, -1, -1}, false, 1, 4},
      // surrogates
      {"\xED\xA0\x80", {-1, -1, -1}, false, 1, 3},
      {"\xED\xBF\xBF", {-1, -1, -1}, false, 1, 3},
      {"\xED\x9F\xBF", {0xD7FF}, true, 1, 3},
      // past U+10FFFF, and bytes that start nothing
      {"\xF4\x90\x80\x80", {-1, -1, -1, -1}, false, 1, 4},
      {"\xF5\x80\x80\x80", {-1, -1, -1, -1}, false, 1, 4},
      {"\xF8\x88\x80\x80\x80", {-1, -1, -1, -1, -1}, false, 1, 1},
      {"\xFF", {-1}, false, 1, 1},
      {"\x80", {-1}, false, 0, 1},
      {"\xBF\xBF", {-1, -1}, false, 0, 1},
      // truncated sequences, at the end and before another character
      {"\xC3", {-1}, false, 1, 1},
      {"\xE2\x82", {-1, -1}, false, 1, 2},
      {"\xF0\x9F\x98", {-1, -1, -1}, false, 1, 3},
      {"\xE2\x82x", {-1, -1, 'x'}, false, 2, 3},
      {"\xC3\xC3\xA9", {-1, 0xE9}, false, 2, 2},
      // the checker's eight-byte steps over ASCII
      {"abcdefgh\xE2\x82\xAC"
       "abcdefgh",
       {},
       true,
       17,
       1},
      {"abcdefghijklmnop\xFF", {}, false, 17, 1},
      {"abcdefg\xC3\xA9", {}, true, 8, 1},
  };
  for (const auto& c : cases) {
    if (!c.runes.empty() || c.text.empty()) {
      std::vector<int32_t> got;
      for (size_t i = 0; i < c.text.size();) {
        size_t len = 0;
        got.push_back(gotext::DecodeRune(c.text, i, &len));
        ASSERT_GE(len, 1u);
        i += len;
      }
      EXPECT_EQ(got, c.runes) << c.text;
    }
    EXPECT_EQ(gotext::ValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(gotext::CountLeadBytes(c.text), c.lead_bytes) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(gotext::AnnouncedLength(c.text), c.announced) << c.text;
    }
  }
}

TEST(Utf8, AnnouncedLengthStopsAtTheEnd) {
  EXPECT_EQ(gotext::AnnouncedLength("\xF0"), 1u);
  EXPECT_EQ(gotext::AnnouncedLength("\xF0\x9F"), 2u);
  EXPECT_EQ(gotext::AnnouncedLength("\xE2\x82\xAC"
                                    "abc"),
            3u);
}

// Every code point but the surrogates encodes and decodes back; the edges are written out.
TEST(Utf8, AppendRuneRoundTrips) {
  struct Case {
    uint32_t r;
    std::string bytes;
  };
  const Case cases[] = {{0, std::string("\0", 1)},
                        {0x7F, "\x7F"},
                        {0x80, "\xC2\x80"},
                        {0x7FF, "\xDF\xBF"},
                        {0x800, "\xE0\xA0\x80"},
                        {0xFFFF, "\xEF\xBF\xBF"},
                        {0x10000, "\xF0\x90\x80\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    std::string out = "x";
    gotext::AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + c.bytes) << c.r;
  }
  for (uint32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string out;
    gotext::AppendRune(out, r);
    size_t len = 0;
    ASSERT_EQ(gotext::DecodeRune(out, 0, &len), static_cast<int32_t>(r));
    ASSERT_EQ(len, out.size());
  }
}

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xe2\x82\xac", true},              // euro sign
      {"\xf0\x9f\x98\x80", true},          // four bytes
      {"\xc3\xa4\xc3\xb6\xc3\xbc", true},  // umlauts
      {"\xef\xbf\xbf", true},              // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xff", false},
      {"\x80", false},                  // lone continuation
      {"\xc0\xaf", false},              // overlong slash
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},      // overlong, four bytes
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xe2\x82", false},              // truncated
      {"abcdefghijklmnop\xff", false},  // after a run of plain bytes
      {"abcdefgh\xe2\x82\xac"
       "abcdefgh",
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gotext::ValidUtf8(c.text), c.valid) << gotext::Quote(c.text);
}

}  // namespace
