// The golden list's reader, the page reader, and the checked-in list itself.
#include "support/golden_families.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using golden::Family;
using golden::FamilyMap;

// The same rows are read twice, first with a tab inside the last help text and then without it, so
// the refusal is tied to that one character.
TEST(GoldenList, ReadsFamiliesAndLeavesOutCommentsAndEmptyLines) {
  auto read = golden::ParseFamilies(
      "# a comment\n"
      "\n"
      "info\tpg_up\tgauge\tinstance,uri\tWhether the Velmora instance is up.\n"
      "self\tvx_thing\tgauge\tinstance,uri,area\t?\n"
      "locks\tpg_x\tcounter\tinstance\tA text with\tno\\escape \"and\" quotes?\n",
      "list");
  ASSERT_FALSE(read.ok());  // a tab in the help text is a sixth field
  EXPECT_EQ(read.error().message, "list:5: 6 fields where five are due");

  read = golden::ParseFamilies(
      "# a comment\n"
      "\n"
      "info\tpg_up\tgauge\tinstance,uri\tWhether the Velmora instance is up.\n"
      "self\tvx_thing\tgauge\tinstance,uri,area\t?\n"
      "locks\tpg_x\tcounter\tinstance\tA text with no\\escape \"and\" quotes? \n",
      "list");
  ASSERT_TRUE(read.ok()) << read.error().message;
  const FamilyMap& m = read.value();
  // Three rows give three families, keyed by the second field; the lookups below rely on this, so
  // a wrong size ends the test here.
  ASSERT_EQ(m.size(), 3u);
  const Family& up = m.at("pg_up");
  EXPECT_EQ(up.area, "info");
  EXPECT_EQ(up.type, "gauge");
  EXPECT_EQ(up.labels, (std::vector<std::string>{"instance", "uri"}));
  EXPECT_EQ(up.help, "Whether the Velmora instance is up.");
  // A help field that is just "?" reads as no help at all. A question mark within a longer text,
  // as in pg_x below, is ordinary text.
  EXPECT_EQ(m.at("vx_thing").help, std::nullopt);
  EXPECT_EQ(m.at("vx_thing").labels, (std::vector<std::string>{"instance", "uri", "area"}));
  // The help text is taken as it stands: backslashes, quotes and a trailing blank kept.
  EXPECT_EQ(m.at("pg_x").help, "A text with no\\escape \"and\" quotes? ");
  EXPECT_EQ(m.at("pg_x").type, "counter");
}

// Messages are compared whole, so rewording one in the parser means changing it here too. A
// repeated family is reported at its second row, even when both rows are identical. A list without
// a family has no line to blame, so its message carries the list's name alone.
TEST(GoldenList, RefusesALineThatIsNotAFamilyNamingTheLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"a\tpg_a\tgauge\tinstance\n", "l:1: 4 fields where five are due"},
      {"#\na\tpg_a\tgauge\tinstance\thelp\r\n", "l:2: a carriage return"},
      {"\tpg_a\tgauge\tinstance\thelp\n", "l:1: no area"},
      {"a\tpg-a\tgauge\tinstance\thelp\n", "l:1: invalid family name \"pg-a\""},
      {"a\tpg_a\tgauge\tinstance\th\na\tpg_a\tgauge\tinstance\th\n",
       "l:2: family pg_a listed twice"},
      {"a\tpg_a\tGauge\tinstance\thelp\n", "l:1: unknown type \"Gauge\""},
      {"a\tpg_a\tgauge\tinstance,,uri\thelp\n", "l:1: invalid label name \"\""},
      {"a\tpg_a\tgauge\tinstance, uri\thelp\n", "l:1: invalid label name \" uri\""},
      {"a\tpg_a\tgauge\t__name\thelp\n", "l:1: invalid label name \"__name\""},
      {"a\tpg_a\tgauge\tinstance,uri,instance\thelp\n", "l:1: label instance listed twice"},
      {"a\tpg_a\tgauge\tinstance\t\n", "l:1: no help text (\"?\" where none is settled)"},
      {"# only comments\n\n", "l: no family"},
  };
  for (const auto& c : cases) {
    auto read = golden::ParseFamilies(c.text, "l");
    // An input that is wrongly accepted ends the test, because there is no error to read from it;
    // a mere difference in wording lets the remaining cases run.
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message, c.error) << c.text;
  }
}

TEST(GoldenList, ReadsAPageFamilyByFamily) {
  // The literal is escaped twice, once for C++ and once for the page: four backslashes here are
  // two on the page and one in the help text read. The value of y holds an escaped quote, braces
  // and a comma, none of which may end the value or start another label.
  auto page = golden::ParsePage(
      "# HELP a_b A \\\\ and a\\nline.\n"
      "# TYPE a_b gauge\n"
      "a_b{x=\"1\",y=\"q\\\"uo{t}e,d\"} 1\n"
      "a_b{x=\"\",y=\"\\\\\"} 2\n"
      "# HELP c \n"
      "# TYPE c counter\n"
      "c 3.5e+06\n"
      "# TYPE d gauge\n");
  ASSERT_TRUE(page.ok()) << page.error().message;
  const auto& m = page.value();
  // Family d has a TYPE line but no sample, and still counts.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("a_b").type, "gauge");
  EXPECT_EQ(m.at("a_b").help, "A \\ and a\nline.");
  const std::vector<std::string> xy = {"x", "y"};
  // One list of label names is kept per sample, so two samples with the same labels give the same
  // list twice.
  EXPECT_EQ(m.at("a_b").sample_labels, (std::vector<std::vector<std::string>>{xy, xy}));
  EXPECT_EQ(m.at("c").type, "counter");
  // A HELP line whose text is empty gives an empty string, while d, which has no HELP line, gives
  // nullopt.
  EXPECT_EQ(m.at("c").help, "");
  // This is one sample without labels, a list holding one empty list, unlike d, whose outer list
  // is empty.
  EXPECT_EQ(m.at("c").sample_labels, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(m.at("d").help, std::nullopt);
  EXPECT_TRUE(m.at("d").sample_labels.empty());
}

// Each message ends with the refused line itself. The sample "ab 1" after family a shows that a
// shared prefix does not make a sample belong. An empty line is refused here, though the list's
// reader skips it.
TEST(GoldenList, RefusesAPageLineItCannotPlace) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"a 1\n", "page line 1: a sample not of the family before it: a 1"},
      {"# TYPE a gauge\nb 1\n", "page line 2: a sample not of the family before it: b 1"},
      {"# TYPE a gauge\nab 1\n", "page line 2: a sample not of the family before it: ab 1"},
      {"# TYPE a gauge\n\na 1\n", "page line 2: an empty line: "},
      {"# EOF\n", "page line 1: a comment that is neither HELP nor TYPE: # EOF"},
      {"# HELP a\n", "page line 1: a comment without its text: # HELP a"},
      {"# HELP a x\n# HELP a y\n", "page line 2: a second HELP: # HELP a y"},
      {"# TYPE a gauge\n# TYPE a gauge\n", "page line 2: a second TYPE: # TYPE a gauge"},
      {"# HELP a x\\t\n", "page line 1: unknown escape \\t in a HELP text: # HELP a x\\t"},
      {"# TYPE a gauge\na{x=\"1} 1\n",
       "page line 2: a label value without its closing quote: a{x=\"1} 1"},
      {"# TYPE a gauge\na{x=\"1\" 1\n", "page line 2: labels without a closing brace: a{x=\"1\" 1"},
      {"# TYPE a gauge\na{x=1} 1\n", "page line 2: a label without =\": a{x=1} 1"},
      {"# TYPE a gauge\na{x=\"1\"\n", "page line 2: labels without a closing brace: a{x=\"1\""},
      {"# TYPE a gauge\na{x=\"1\"}\n", "page line 2: a sample without its value: a{x=\"1\"}"},
  };
  for (const auto& c : cases) {
    auto page = golden::ParsePage(c.body);
    ASSERT_FALSE(page.ok()) << c.body;
    EXPECT_EQ(page.error().message, c.error) << c.body;
  }
}

// The checked-in list: every family labelled with instance and uri first, and the exporter's own
// families apart from the areas' by their prefix. Which areas there are is held against the
// areas' declarations (tests/src/areas/golden_declarations_test.cpp).
TEST(GoldenList, TheCheckedInListHoldsTheFamiliesOfEveryArea) {
  const FamilyMap& list = golden::Families();
  // Stopping here names the path once, where an empty list would otherwise skip the loop and fail
  // for each of the ten areas below.
  ASSERT_FALSE(list.empty()) << golden::FamiliesPath();
  std::set<std::string> seen;
  for (const auto& [name, f] : list) {
    SCOPED_TRACE(name);
    // The two index reads below need at least two labels, so a shorter row has to end the test
    // before them.
    ASSERT_GE(f.labels.size(), 2u);
    EXPECT_EQ(f.labels[0], "instance");
    EXPECT_EQ(f.labels[1], "uri");
    EXPECT_FALSE(f.area.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Comparing the two truths checks both directions: a self family must have the prefix, and no
    // other area's family may. A row in area info named x_up would pass here and fail on the next
    // line.
    EXPECT_EQ(f.area == "self", name.rfind("velmora_exporter_", 0) == 0);
    EXPECT_EQ(f.area != "self", name.rfind("pg_", 0) == 0);
    // The parser takes counter as well, so this is a rule for the checked-in list alone.
    EXPECT_EQ(f.type, "gauge");
    seen.insert(f.area);
  }
  // The nine areas every scrape runs and the exporter's own families at the least.
  for (const char* area : {"info", "activity", "bgwriter", "database", "user_tables",
                           "user_indexes", "replication", "locks", "sizes", "self"}) {
    // The set holds each area once however many families it has, so a count of 1 means at least
    // one family. Further areas in the list do not fail the test.
    EXPECT_EQ(seen.count(area), 1u) << area;
  }
}

}  // namespace
