/*
 * Holds the quoting functions to tables of input and expected output, mostly with several
 * functions run on the same text so that their differences can be read off a row. The texts go
 * from plain ASCII over control characters to valid and broken UTF-8, where the functions differ
 * most. The functions that append are given a string that already has content, which must survive.
 */
#include "gotext/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Each row: a text and what every quoting makes of it, so that the differences between the
// forms stand side by side.
TEST(Quote, EachFormOnTheSameTexts) {
  struct Case {
    std::string text;
    const char* go;        // Quote
    const char* ascii;     // QuoteASCII
    const char* controls;  // QuoteControls
  };
  // Quote decodes UTF-8 and escapes what is not printable or not valid. QuoteASCII works byte by
  // byte: tab becomes \x09 and bytes from 0x80 up are escaped, but 0x7f stays raw. QuoteControls
  // escapes control bytes and leaves those from 0x80 up alone, even when they are not valid UTF-8.
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")", R"("t\x09n\x0ar\x0d")", R"("t\tn\nr\r")"},
      {"\a\v", R"("\a\v")", R"("\x07\x0b")", R"("\x07\x0b")"},
      {std::string("n\0x", 3), R"("n\x00x")", R"("n\x00x")", R"("n\x00x")"},
      {"\x7f", R"("\x7f")", "\"\x7f\"", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", R"("caf\xc3\xa9")", "\"caf\xC3\xA9\""},
      {"bad\xff", R"("bad\xff")", R"("bad\xff")", "\"bad\xff\""},
      {"\xC2\x85", R"("\u0085")", R"("\xc2\x85")", "\"\xC2\x85\""},
      {"\xE2\x80\x8B", R"("\u200b")", R"("\xe2\x80\x8b")", "\"\xE2\x80\x8B\""},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")", R"("\xf3\xb0\x80\x80")", "\"\xF3\xB0\x80\x80\""},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")", "\"\xED\xA0\x80\""},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::Quote(c.text), c.go) << c.text;
    EXPECT_EQ(gotext::QuoteASCII(c.text), c.ascii) << c.text;
    EXPECT_EQ(gotext::QuoteControls(c.text), c.controls) << c.text;
    // Puts quotes round the text and escapes nothing, not even a quote inside it, so the expected
    // text needs no column of its own.
    EXPECT_EQ(gotext::QuoteVerbatim(c.text), "\"" + c.text + "\"") << c.text;
    // Starts out non-empty to show that the call appends and does not replace.
    std::string appended = "x=";
    gotext::AppendQuoted(appended, c.text);
    EXPECT_EQ(appended, std::string("x=") + c.go) << c.text;
  }
}

TEST(QuoteByte, TheRuneOfTheByte) {
  struct Case {
    char c;
    const char* text;
  };
  const Case cases[] = {
      {'R', "'R'"},
      {'\'', R"('\'')"},
      {'"', "'\"'"},
      {'\\', R"('\\')"},
      {'\0', R"('\x00')"},
      {'\n', R"('\n')"},
      {'\x7f', R"('\x7f')"},
      {'\x85', R"('\u0085')"},
      {'\xa0', R"('\u00a0')"},
      {'\xad', R"('\u00ad')"},
      {'\xe9', "'\xC3\xA9'"},
      {'\xff', "'\xC3\xBF'"},
  };
  // Printed as a number because several of the bytes are not printable characters.
  for (const auto& c : cases) EXPECT_EQ(gotext::QuoteByte(c.c), c.text) << int(c.c);
}

TEST(Quote, EscapesLikeGo) {
  // The text with a NUL inside is built with an explicit length, as a plain literal would end at
  // the NUL.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},       // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},              // not UTF-8
      {"\xC2\x85", "\"\\u0085\""},              // a C1 control
      {"\xE2\x80\x8B", "\"\\u200b\""},          // zero-width space
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},  // private use plane
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(gotext::Quote(in), out) << in;
}

// The metrics library's sample renderings beside Quote: where the two forms part.
TEST(AppendProtoTextQuoted, OctalEscapesAndWholeCharacters) {
  struct Case {
    std::string text;
    const char* proto;
    const char* go;
  };
  // Bytes without a short escape are written as three octal digits: 0x1f is \037 and 0xff is \377.
  // Just \n, \r and \t keep their short forms among the control characters, so \a becomes \007
  // here and stays \a in Quote.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a b", R"("a b")", R"("a b")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\000\001\037\177")", R"("\x00\x01\x1f\x7f")"},
      {"\a\v\f", R"("\007\013\014")", R"("\a\v\f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"\xC2\x85", "\"\xC2\x85\"", R"("\u0085")"},  // valid, kept even where Go escapes
      {"\xFF", R"("\377")", R"("\xff")"},
      {"\x80", R"("\200")", R"("\x80")"},
      {"\xC3", R"("\303")", R"("\xc3")"},                          // truncated
      {"\xC0\xAF", R"("\300\257")", R"("\xc0\xaf")"},              // overlong
      {"\xED\xA0\x80", R"("\355\240\200")", R"("\xed\xa0\x80")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\364\220\200\200")", R"("\xf4\x90\x80\x80")"},
      // A character followed by a stray continuation byte is escaped whole here, not in Quote.
      {"\xC3\xA9\xA9", R"("\303\251\251")", "\"\xC3\xA9\\xa9\""},
      {"\xE2\x82\xAC\x80x", R"("\342\202\254\200x")", "\"\xE2\x82\xAC\\x80x\""},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    gotext::AppendProtoTextQuoted(out, c.text);
    EXPECT_EQ(out, std::string("x=") + c.proto) << c.text;
    // Runs Quote on the same text, so a change that brought the two forms closer together would
    // fail here.
    EXPECT_EQ(gotext::Quote(c.text), c.go) << c.text;
  }
}

}  // namespace
