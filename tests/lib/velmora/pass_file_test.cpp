/*
 * Checks the password file from single line to lookup. ParsePassLine splits a line into five
 * fields or rejects it, ReadPassFile collects the accepted lines in file order, and FindPassword
 * returns the password of the first entry that matches, so the order of lines decides.
 */
#include "velmora/pass_file.h"

#include <gtest/gtest.h>

#include "rig/process.h"

namespace velmora {
namespace {

// An empty optional in fields means that the line must be rejected.
struct LineCase {
  const char* line;
  std::optional<std::vector<std::string>> fields;
};

// A backslash escapes just a colon or another backslash; before other characters it stays. In
// a\\\:b the first pair gives a backslash and the second a colon, so the field reads a\:b. Blanks
// around the line are dropped, and four or six fields reject it.
const LineCase kLines[] = {
    {"h:5432:db:u:pw", std::vector<std::string>{"h", "5432", "db", "u", "pw"}},
    {"  h:1:d:u:p  \t", std::vector<std::string>{"h", "1", "d", "u", "p"}},
    {R"(h:1:d:u:a\:b)", std::vector<std::string>{"h", "1", "d", "u", "a:b"}},
    {R"(h:1:d:u:a\\b)", std::vector<std::string>{"h", "1", "d", "u", R"(a\b)"}},
    {R"(h:1:d:u\\:p)", std::vector<std::string>{"h", "1", "d", R"(u\)", "p"}},
    {R"(h:1:d:u:a\\\:b)", std::vector<std::string>{"h", "1", "d", "u", R"(a\:b)"}},
    {R"(h:1:d:u:a\b)", std::vector<std::string>{"h", "1", "d", "u", R"(a\b)"}},
    {"h:1:d:u:", std::vector<std::string>{"h", "1", "d", "u", ""}},
    {"h:1:d:u", std::nullopt},
    {"h:1:d:u:p:extra", std::nullopt},
    {"#h:1:d:u:p", std::nullopt},
    {"", std::nullopt},
};

TEST(PassLineTest, Fields) {
  for (const LineCase& c : kLines) {
    auto got = ParsePassLine(c.line);
    ASSERT_EQ(got.has_value(), c.fields.has_value()) << c.line;
    if (!got) continue;
    std::vector<std::string> fields{got->host, got->port, got->database, got->user, got->password};
    EXPECT_EQ(fields, *c.fields) << c.line;
  }
}

TEST(PassFileReadTest, FirstMatchWinsAndStarMatchesAnything) {
  rig::TempDir dir;
  std::string path = dir.Write("pgpass",
                               "db1:*:*:monitor:one\n"
                               "db1:5432:x:monitor:shadowed\n"
                               "bad:line\n"
                               "*:5433:*:*:two\n"
                               "*:*:*:*:three\n");
  auto entries = ReadPassFile(path);
  ASSERT_TRUE(entries.has_value());
  // Five lines give four entries: the malformed one is skipped without spoiling the rest.
  ASSERT_EQ(entries->size(), 4u);
  // For db1, 5432, x the exact second line loses to the wildcard line before it. DB1 falls through
  // to the last line because host names are compared with case.
  const struct {
    const char *host, *port, *db, *user;
    const char* want;
  } cases[] = {
      {"db1", "1", "any", "monitor", "one"},    {"db1", "5432", "x", "monitor", "one"},
      {"other", "5433", "d", "u", "two"},       {"other", "5432", "d", "u", "three"},
      {"DB1", "5432", "d", "monitor", "three"},
  };
  for (const auto& c : cases) {
    auto got = FindPassword(*entries, c.host, c.port, c.db, c.user);
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(*got, c.want) << c.host << " " << c.port;
  }
  std::vector<PassEntry> strict{{"h", "1", "d", "u", "p"}};
  EXPECT_FALSE(FindPassword(strict, "h", "1", "d", "v").has_value());
  EXPECT_FALSE(FindPassword(strict, "h", "2", "d", "u").has_value());
  // A star is a wildcard in the entry alone; as the host looked up it is plain text and does not
  // match "h".
  EXPECT_FALSE(FindPassword(strict, "*", "1", "d", "u").has_value());
}

TEST(PassFileReadTest, UnusableFiles) {
  rig::TempDir dir;
  EXPECT_FALSE(ReadPassFile(dir.File("missing")).has_value());
  EXPECT_FALSE(ReadPassFile(dir.path()).has_value());
  // The first line is valid on its own, yet the overlong second line makes the whole file
  // unusable.
  std::string long_line = dir.Write("long", "*:*:*:*:p\n" + std::string(70000, 'x'));
  EXPECT_FALSE(ReadPassFile(long_line).has_value());
}

}  // namespace
}  // namespace velmora
