/*
 * Runs tables of sample text through gotext's URL helpers and compares the decoded text or the
 * error message with what a row expects. Host and userinfo samples go through twice, once under
 * UrlRules::kNetURL and once under UrlRules::kDriver, so a row pins down where the two readings
 * agree and where they part. The tests share no state and need no order.
 */
#include "gotext/url.h"

#include <gtest/gtest.h>

namespace {

using gotext::UrlRules;

// Each row: a host part and what each reading makes of it (the decoded host, or the error).
TEST(ParseHost, BothReadingsSideBySide) {
  struct Case {
    std::string host;
    const char* net_url;  // Go's net/url, as the scrape-URI check reads
    const char* driver;   // the driver's stricter reading
  };
  // In "[a]b]:1" the net/url reading closes the address at the last ']' and finds the port ":1".
  // The driver's reading closes it at the first one and is left with "b]:1", which is no port. In
  // the last row both refuse the port, but only net/url's message escapes the quote character.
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
      // Text and error share one column, so a host refused by mistake fails the comparison and
      // prints its error text.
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
  // With plus_is_space set, "+" turns into a blank but "%2B" still gives "+", so the substitution
  // applies to the written text and not to the decoded result. The error quotes at most three
  // characters from the percent sign on: "x%g0" reports "%g0", a lone "%" just itself.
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
  // Validation looks at the written form: "%20" passes where a raw blank does not.
  const Case cases[] = {{"user:pa%20ss", true, true},
                        {"u!$&'()*+,;=:@x", true, true},
                        {"us\xC3\xA9r", true, false},
                        {"us er", false, false},
                        {"us/er", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(gotext::ValidUserinfo(c.userinfo, UrlRules::kNetURL), c.net_url) << c.userinfo;
    EXPECT_EQ(gotext::ValidUserinfo(c.userinfo, UrlRules::kDriver), c.driver) << c.userinfo;
  }
  // An optional port is nothing at all or one colon followed by digits, of which there may be
  // none. "::1" fails because its second colon is not a digit.
  for (const char* ok : {"", ":", ":5432"}) EXPECT_TRUE(gotext::ValidOptionalPort(ok)) << ok;
  for (const char* bad : {"5432", ":54a", "::1"}) EXPECT_FALSE(gotext::ValidOptionalPort(bad));
  std::string out;
  gotext::AppendPercentEscaped(out, ' ');
  // The second call must append behind the first escape, and it shows that hex digits are written
  // in upper case.
  gotext::AppendPercentEscaped(out, 0xE9);
  EXPECT_EQ(out, "%20%E9");
}

}  // namespace
