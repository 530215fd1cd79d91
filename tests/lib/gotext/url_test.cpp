/*
 * Sets two readings of URL parts against each other, that of Go's net/url and a stricter one, on
 * hosts, user information and percent escapes. The decoders give either a text or an error, and
 * the tests fold both into one string, so that a single column can hold whichever a row expects.
 * Escaping takes the set of bytes as a predicate, and its output goes back through the decoder to
 * recover the source text. The tests share no state and need no order.
 */
#include "gotext/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gotext::UrlRules;

// Each row: a host part and what each reading makes of it (the decoded host, or the error).
TEST(ParseHost, BothReadingsSideBySide) {
  struct Case {
    std::string host;
    const char* net_url;  // Go's net/url, as the scrape-URI check reads
    const char* driver;   // the driver's stricter reading
  };
  // In "[a]b]:1" net/url takes the last ']' and is left with the port ":1"; the driver takes the
  // first and is left with "b]:1", which is no port. An escape may yield a character that splits
  // nothing any more, as %2C gives a comma. In the "h:\"" row net/url writes the quote with a
  // backslash in its message, the driver as it stands.
  const Case cases[] = {
      {"", "", ""},
      {"db.example:5432", "db.example:5432", "db.example:5432"},
      {"[::1]:5432", "[::1]:5432", "[::1]:5432"},
      {"h%2Cx", "h,x", "h,x"},
      {"h%41", "hA", "hA"},
      {"[::1", "missing ']' in host", "missing ']' in host"},
      {"h:x", R"(invalid port ":x" after host)", R"(invalid port ":x" after host)"},
      {"[::1]x", R"(invalid port "x" after host)", R"(invalid port "x" after host)"},
      // Which ']' closes the address.
      {"[a]b]:1", "[a]b]:1", R"(invalid port "b]:1" after host)"},
      // Bytes from 0x80 up and < > " only in Go's reading.
      {"h\xC3\xA9", "h\xC3\xA9", "invalid character \"\xC3\" in host name"},
      {"a<b>", "a<b>", R"(invalid character "<" in host name)"},
      {"a\"b", "a\"b", R"(invalid character """ in host name)"},
      {"a b", R"(invalid character " " in host name)", R"(invalid character " " in host name)"},
      {"a/b", R"(invalid character "/" in host name)", R"(invalid character "/" in host name)"},
      // The escape error quotes as each reading does.
      {"h%zz", R"(invalid URL escape "%zz")", R"(invalid URL escape "%zz")"},
      {"h%4", R"(invalid URL escape "%4")", R"(invalid URL escape "%4")"},
      {"h:\"", R"(invalid port ":\"" after host)", R"(invalid port ":"" after host)"},
  };
  for (const auto& c : cases) {
    const std::pair<UrlRules, const char*> readings[] = {{UrlRules::kNetURL, c.net_url},
                                                         {UrlRules::kDriver, c.driver}};
    for (const auto& [rules, want] : readings) {
      auto h = gotext::ParseHost(c.host, rules);
      // The decoded host and the error message are compared with the same column, so a row needs
      // no flag for which of them it expects.
      EXPECT_EQ(h.ok() ? *h : h.error().message, want)
          << c.host << (rules == UrlRules::kNetURL ? " (net/url)" : " (driver)");
    }
  }
}

TEST(PercentDecode, EscapesAndPlus) {
  struct Case {
    const char* text;
    bool plus_is_space;
    const char* want;
  };
  // An escaped plus stays a plus even when plain ones become spaces. An error quotes from the
  // percent sign onwards, not from the start of the text: "x%g0" names "%g0".
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%e2%82%ac", false, "\xE2\x82\xAC"},
      {"%", false, R"(invalid URL escape "%")"},
      {"x%g0", false, R"(invalid URL escape "%g0")"},
  };
  for (const auto& c : cases) {
    auto d = gotext::PercentDecode(c.text, c.plus_is_space, UrlRules::kDriver);
    EXPECT_EQ(d.ok() ? *d : d.error().message, c.want) << c.text;
  }
}

TEST(UrlParts, UserinfoPortsAndEscaping) {
  struct Case {
    const char* userinfo;
    bool net_url, driver;
  };
  // Both readings accept the sub-delimiters, ':' and '@' unescaped, and both refuse a space or a
  // slash. They part only on bytes from 0x80 up, which net/url alone lets through.
  const Case cases[] = {{"user:pa%20ss", true, true},
                        {"u!$&'()*+,;=:@x", true, true},
                        {"us\xC3\xA9r", true, false},
                        {"us er", false, false},
                        {"us/er", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::ValidUserinfo(c.userinfo, UrlRules::kNetURL), c.net_url) << c.userinfo;
    EXPECT_EQ(gotext::ValidUserinfo(c.userinfo, UrlRules::kDriver), c.driver) << c.userinfo;
  }
  // No port at all and a bare colon both count as valid; otherwise the colon must come first and
  // digits only may follow it.
  for (const char* ok : {"", ":", ":5432"}) EXPECT_TRUE(gotext::ValidOptionalPort(ok)) << ok;
  for (const char* bad : {"5432", ":54a", "::1"}) EXPECT_FALSE(gotext::ValidOptionalPort(bad));
  // Both calls write to the same string, so the result also shows that the second one appends. The
  // hexadecimal digits are capitals.
  std::string out;
  gotext::AppendPercentEscaped(out, ' ');
  gotext::AppendPercentEscaped(out, 0xE9);
  EXPECT_EQ(out, "%20%E9");
}

// The rows the readers rely on, under both rule sets: only the error's quoting differs.
TEST(PercentDecode, EdgeCasesUnderBothRules) {
  struct Case {
    std::string text;
    bool plus_is_space;
    std::string net_url, driver;
  };
  // Plus signs and escapes are handled in one pass: "++%2b+" gives two spaces, a plus and a space.
  // In "%+1" the plus belongs to the bad escape and is quoted as a plus. One bad escape fails the
  // whole text, so "%41%zz%41" returns no decoded part. In the messages net/url writes a newline
  // as \n and a broken byte as \xc3, where the driver puts the raw bytes; a complete character is
  // left alone by both.
  const Case cases[] = {
      {"", false, "", ""},
      {"", true, "", ""},
      {"+", true, " ", " "},
      {"++%2b+", true, "  + ", "  + "},
      {"+%20+", false, "+ +", "+ +"},
      {"%41%4a%4A", false, "AJJ", "AJJ"},
      {"%00", false, std::string("\0", 1), std::string("\0", 1)},
      {"%ff%FF", false, "\xFF\xFF", "\xFF\xFF"},
      {"%%", false, R"(invalid URL escape "%%")", R"(invalid URL escape "%%")"},
      {"%4", false, R"(invalid URL escape "%4")", R"(invalid URL escape "%4")"},
      {"ab%", true, R"(invalid URL escape "%")", R"(invalid URL escape "%")"},
      {"%G1", false, R"(invalid URL escape "%G1")", R"(invalid URL escape "%G1")"},
      {"%1g", false, R"(invalid URL escape "%1g")", R"(invalid URL escape "%1g")"},
      {"%+1", true, R"(invalid URL escape "%+1")", R"(invalid URL escape "%+1")"},
      {"%41%zz%41", false, R"(invalid URL escape "%zz")", R"(invalid URL escape "%zz")"},
      {"%\n1", false, R"(invalid URL escape "%\n1")", "invalid URL escape \"%\n1\""},
      {"%\xC3\xA9", false, "invalid URL escape \"%\xC3\xA9\"", "invalid URL escape \"%\xC3\xA9\""},
      {"%\xC3", false, R"(invalid URL escape "%\xc3")", "invalid URL escape \"%\xC3\""},
  };
  for (const auto& c : cases) {
    auto n = gotext::PercentDecode(c.text, c.plus_is_space, UrlRules::kNetURL);
    EXPECT_EQ(n.ok() ? *n : n.error().message, c.net_url) << c.text;
    auto d = gotext::PercentDecode(c.text, c.plus_is_space, UrlRules::kDriver);
    EXPECT_EQ(d.ok() ? *d : d.error().message, c.driver) << c.text;
  }
}

// Each caller's set of bytes to escape, on the same texts; what is escaped decodes back.
TEST(PercentEscape, EachCallersSetOnTheSameTexts) {
  // The predicates take unsigned char because a signed one would make bytes from 0x80 up negative,
  // and this comparison would then never hold.
  auto non_ascii = [](unsigned char c) { return c >= 0x80; };
  auto not_unreserved = [](unsigned char c) { return !gotext::IsUnreserved(c); };
  auto all = [](unsigned char) { return true; };
  struct Case {
    std::string text;
    // The columns are the results for the predicates of the same names above.
    std::string non_ascii, not_unreserved, all;
  };
  // The set alone decides, even about the percent sign: "a b%" keeps it under non_ascii and turns
  // it into %25 under the other two.
  const Case cases[] = {
      {"", "", "", ""},
      {"aZ09-._~", "aZ09-._~", "aZ09-._~", "%61%5A%30%39%2D%2E%5F%7E"},
      {"a b%", "a b%", "a%20b%25", "%61%20%62%25"},
      {std::string("\0\x7F", 2), std::string("\0\x7F", 2), "%00%7F", "%00%7F"},
      {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF", "%C3%A9%FF"},
      {"/?#+", "/?#+", "%2F%3F%23%2B", "%2F%3F%23%2B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::PercentEscape(c.text, non_ascii), c.non_ascii) << c.text;
    EXPECT_EQ(gotext::PercentEscape(c.text, not_unreserved), c.not_unreserved) << c.text;
    EXPECT_EQ(gotext::PercentEscape(c.text, all), c.all) << c.text;
    // The column with every byte escaped is the one read back, since its percent signs are all the
    // escaper's own. The non_ascii column would not do: "a b%" passes through it unchanged, and
    // the decoder refuses a lone percent sign.
    auto back = gotext::PercentDecode(c.all, false, UrlRules::kDriver);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.text);
  }
}

}  // namespace
