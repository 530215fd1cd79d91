// What the statements area does to the texts it is given, without a server: identifiers quoted,
// texts cut before a character that would not fit whole, and the password rule.
#include <gtest/gtest.h>

#include <string>

#include "areas/pg_stat_statements.h"

namespace areas {
namespace {

TEST(StatementsText, IdentifiersAreQuotedWithTheirQuotesDoubled) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"public", "\"public\""},
      {"st\"ats", "\"st\"\"ats\""},
      {"\"", "\"\"\"\""},
      {"a b;DROP", "\"a b;DROP\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIdentifier(c.name), c.want) << c.name;
}

TEST(StatementsText, TextsAreCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t bytes;
    std::string want;
  } cases[] = {
      {"SELECT 1", 100, "SELECT 1"},
      {"SELECT 1", 8, "SELECT 1"},
      {"SELECT 1", 7, "SELECT "},
      {"a\xC3\xA9", 2, "a"},  // é is two bytes
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // € is three
      {"\xF0\x9F\x98\x80x", 3, ""},                     // a four-byte letter first
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(CutAtCharacter(c.text, c.bytes)), c.want) << c.text << " " << c.bytes;
  }
}

TEST(StatementsText, AnyTextNamingAPasswordIsWithheld) {
  struct Case {
    const char* text;
    bool withheld;
  } cases[] = {
      {"ALTER ROLE x PASSWORD 'secret'", true},
      {"alter role x password 'secret'", true},
      {"CREATE USER u WITH PaSsWoRd $1", true},
      {"SELECT password FROM accounts", true},
      {"SELECT 1 AS \"password\"", true},
      {"SELECT passwords FROM accounts", false},
      {"SELECT password_hash FROM accounts", false},
      {"SELECT mypassword FROM accounts", false},
      {"SELECT 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MentionsPassword(c.text), c.withheld) << c.text;
}

}  // namespace
}  // namespace areas
