// Name patterns: where they match, how a name's bytes are read, and what is refused.
#include "utils/name_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using utils::NamePatterns;
using Patterns = std::vector<std::string>;

// How the bytes are read decides many rows. "café" in UTF-8 is five bytes but four characters, so
// `^caf.$` matches it and `^caf..$` does not; "caf\xE9" is not UTF-8, yet also counts as four
// characters. In the rows with "\xFF" before "база", `.` does not take the stray byte, while `\C`,
// RE2's escape for any single byte, does.
TEST(NamePatterns, MatchAnywhereUnlessAnchored) {
  struct Case {
    Patterns patterns;
    std::string name;
    bool want;
  } cases[] = {
      // Anywhere in the name; anchors are the user's.
      {{"prod"}, "myprod1", true},
      {{"^prod"}, "myprod", false},
      {{"^prod"}, "prod_eu", true},
      {{"prod$"}, "prod_eu", false},
      {{"^prod$"}, "prod", true},
      {{"^prod$"}, "prod2", false},
      {{"^prod$"}, "prod\n", false},  // $ is the end of the name, not of a line
      {{"^b"}, "a\nb", false},        // nor ^ the start of a line
      {{"(?m)^b"}, "a\nb", true},
      {{"^template[01]$"}, "template0", true},
      {{"^template[01]$"}, "template2", false},
      // Case counts unless the pattern says otherwise.
      {{"Prod"}, "prod", false},
      {{"(?i)Prod"}, "PROD", true},
      {{"(?i)^É"}, "école", true},
      {{"^É"}, "école", false},
      // Dots, quotes, spaces and other characters names may hold.
      {{"^a\\.b$"}, "a.b", true},
      {{"^a\\.b$"}, "axb", false},
      {{"^a.b$"}, "axb", true},
      {{"\""}, "say \"hi\"", true},
      {{"'"}, "o'brien", true},
      {{"'"}, "obrien", false},
      {{" "}, "my db", true},
      {{" "}, "mydb", false},
      {{"^a\\x00b$"}, std::string("a\0b", 3), true},
      {{"-"}, "a-b", true},
      // Any pattern of several.
      {{"^tmp_", "_old$"}, "x_old", true},
      {{"^tmp_", "_old$"}, "tmp_x", true},
      {{"^tmp_", "_old$"}, "x_older", false},
      {{}, "anything", false},
      {{""}, "anything", true},
      {{"^$"}, "", true},
      {{"a"}, "", false},
      // A UTF-8 name is read as characters.
      {{"^caf.$"}, "café", true},
      {{"^caf..$"}, "café", false},
      {{"^caf\\xE9$"}, "café", true},
      {{"^[é]$"}, "é", true},
      {{"^\\p{Cyrillic}+$"}, "база", true},
      // A name that is not UTF-8 is read as Latin-1, one character a byte.
      {{"^caf.$"}, "caf\xE9", true},
      {{"^café$"}, "caf\xE9", true},
      {{"^caf\\xE9$"}, "caf\xE9", true},
      {{"(?i)^CAFÉ$"}, "caf\xE9", true},
      {{"^[é]$"}, "\xE9", true},
      {{"^café$"}, "caf\xE9x", false},
      {{"^...$"}, "\xED\xA0\x80", true},  // a surrogate is not UTF-8
      {{"^.$"}, "\x80", true},
      {{"^caf.$"}, "cafe\xFF", false},
      // A pattern past Latin-1 still finds its text beside stray bytes.
      {{"база"},
       "\xFF"
       "база",
       true},
      {{"^.база"},
       "\xFF"
       "база",
       false},
      {{"^\\Cбаза"},
       "\xFF"
       "база",
       true},
      {{"^tmp|база"}, "tmp\xFF", true},
      {{"^\\x{100}|^tmp"}, "tmp\xFF", true},
  };
  for (const auto& c : cases) {
    auto p = NamePatterns::Compile(c.patterns);
    // ASSERT ends the test at a row that does not compile, as there is nothing to match with; a
    // mere mismatch below lets the later rows run.
    ASSERT_TRUE(p.ok()) << c.patterns.size() << " patterns: " << p.error().message;
    EXPECT_EQ(p->Matches(c.name), c.want) << "patterns " << ::testing::PrintToString(c.patterns)
                                          << " name " << ::testing::PrintToString(c.name);
  }
}

// Messages are compared whole, so RE2's own wording is pinned here and a change of it fails this
// test. Order counts in the rows with several patterns: "(" before "[a" gives the parenthesis
// error, and the reverse gives the bracket error. The last two rows build their input from the
// constants but spell out 256 and 4096, so a new bound needs its text changed here too.
TEST(NamePatterns, RefusalsGiveRe2sReasonForTheFirstPatternRefused) {
  struct Case {
    Patterns patterns;
    std::string want;
  } cases[] = {
      {{"("}, "missing ): ("},
      {{"a)"}, "unexpected ): a)"},
      {{"[a"}, "missing ]: [a"},
      {{"[z-a]"}, "invalid character class range: z-a"},
      {{"*"}, "no argument for repetition operator: *"},
      {{"a**"}, "bad repetition operator: **"},
      {{"a{1001}"}, "invalid repetition size: {1001}"},
      // What backtracking engines have and a linear-time one cannot.
      {{"(a)\\1"}, "invalid escape sequence: \\1"},
      {{"(?=a)"}, "invalid perl operator: (?="},
      {{"(?<!a)b"}, "invalid perl operator: (?<"},
      {{"\xFF"}, "invalid UTF-8"},
      // Within the memory a pattern may take, which RE2's own default would allow.
      {{"\\pL{50}"}, "pattern too large - compile failed"},
      {{"ok", "(", "[a"}, "missing ): ("},
      {{"[a", "("}, "missing ]: [a"},
      {Patterns(NamePatterns::kMaxPatterns + 1, "x"), "more than 256 patterns"},
      {{"ok", std::string(NamePatterns::kMaxPatternBytes + 1, 'a')}, "longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto p = NamePatterns::Compile(c.patterns);
    ASSERT_FALSE(p.ok()) << ::testing::PrintToString(c.patterns);
    EXPECT_EQ(p.error().message, c.want) << ::testing::PrintToString(c.patterns);
  }
}

// The accepting side of the refusals above: exactly kMaxPatterns patterns and exactly
// kMaxPatternBytes bytes compile where one more does not, and `\pL{20}` fits the memory bound that
// `\pL{50}` exceeds.
TEST(NamePatterns, TheBoundsThemselvesAreAllowed) {
  auto most = NamePatterns::Compile(Patterns(NamePatterns::kMaxPatterns, "^x$"));
  ASSERT_TRUE(most.ok()) << most.error().message;
  EXPECT_TRUE(most->Matches("x"));
  EXPECT_FALSE(most->Matches("y"));

  const std::string longest(NamePatterns::kMaxPatternBytes, 'a');
  auto big = NamePatterns::Compile({longest});
  ASSERT_TRUE(big.ok()) << big.error().message;
  // The pattern needs its full run of letters: it is found in a name one byte longer and not in
  // one a byte shorter, so a pattern cut short on the way in would show.
  EXPECT_TRUE(big->Matches("x" + longest));
  EXPECT_FALSE(big->Matches(longest.substr(1)));
  // The trailing \xFF makes the name invalid UTF-8, so a pattern of full length has to work in
  // that reading as well.
  EXPECT_TRUE(big->Matches(longest + "\xFF")) << "matched as Latin-1 too";

  auto classes = NamePatterns::Compile({"^\\pL{20}$"});
  ASSERT_TRUE(classes.ok()) << classes.error().message;
  // Twenty letters in forty bytes: the repetition counts characters.
  EXPECT_TRUE(classes->Matches("абвгдеёжзийклмнопрст"));
}

TEST(NamePatterns, KeepThePatternsAsWrittenAndShareThemWhenCopied) {
  // An object that was never compiled is usable: it holds no patterns and matches nothing.
  const NamePatterns none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.patterns().empty());
  EXPECT_FALSE(none.Matches(""));

  auto compiled = NamePatterns::Compile({});
  ASSERT_TRUE(compiled.ok());
  EXPECT_TRUE(compiled->empty());

  // The repeated "^tmp_" must come back as well, in its place: patterns() may neither sort the
  // list nor drop duplicates.
  const Patterns written = {"^tmp_", "(?i)OLD$", "^tmp_"};
  compiled = NamePatterns::Compile(written);
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  EXPECT_FALSE(compiled->empty());
  EXPECT_EQ(compiled->patterns(), written);

  const NamePatterns copy = *compiled;
  // Addresses are compared because equal contents would not tell a shared list from a duplicated
  // one.
  EXPECT_EQ(&copy.patterns(), &compiled->patterns()) << "a copy shares the compiled patterns";
  EXPECT_TRUE(copy.Matches("x_old"));
  NamePatterns assigned;
  assigned = copy;
  EXPECT_TRUE(assigned.Matches("tmp_1"));
  EXPECT_FALSE(assigned.Matches("prod"));
}

TEST(NamePatterns, MatchFromSeveralThreadsAtOnce) {
  auto p = NamePatterns::Compile({"^db_[0-9]+$", "(?i)^tmp"});
  ASSERT_TRUE(p.ok()) << p.error().message;
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so no lock is needed; the vector has its full size before
  // the first thread starts and does not move its elements afterwards.
  std::vector<int> found(4, 0);
  for (size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Two of the three names match in each round: "db_5" by the first pattern, "TMP\xFF" by
        // the second although it is not UTF-8, and "db_x5" by neither. 2000 rounds give 4000.
        found[t] += p->Matches("db_" + std::to_string(i)) + p->Matches("TMP\xFF") +
                    p->Matches("db_x" + std::to_string(i));
      }
    });
  }
  // The counts may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int n : found) EXPECT_EQ(n, 4000);
}

}  // namespace
