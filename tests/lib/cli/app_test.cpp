// The parse core in process: outcomes, values and the generated texts of a small app.
#include "cli/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Stream = cli::Outcome::Stream;

// Members are initialised in the order of declaration, so app has to come before the flags that
// register with it. The pointers lead to the values that a parse fills in. The tests build their
// own Small, since one successful parse settles an app for good.
struct Small {
  cli::App app{"tool"};
  std::string* path = app.String("path", "Where to look.", "", 'p');
  bool* verbose = app.Bool("verbose", "Say more.", 'v');
  bool* quiet = app.Bool("quiet", "Say less.", 'q');
  int64_t* count = app.Int("count", "How many.", 0);
  std::chrono::nanoseconds* wait = app.Duration("wait", "How long.", 0s);
};

TEST(Evaluate, SetsValuesAndGoesOn) {
  Small s;
  cli::Outcome o = s.app.Evaluate({"-vq", "-p", "x", "--count", "3.7", "--wait=1.5s"});
  EXPECT_FALSE(o.Ends());
  EXPECT_EQ(o.stream, Stream::kNone);
  EXPECT_EQ(o.text, "");
  EXPECT_TRUE(*s.verbose);
  EXPECT_TRUE(*s.quiet);
  EXPECT_EQ(*s.path, "x");
  // An integer flag accepts a decimal number and cuts its fraction off, so 3.7 gives 3.
  EXPECT_EQ(*s.count, 3);
  EXPECT_EQ(*s.wait, 1500ms);
  EXPECT_TRUE(s.app.parsed());
}

// The letters v and q take no value, so reading goes on inside the same argument; p takes one, so
// the remaining "dir" becomes its value and is not read as three more flags.
TEST(Evaluate, BooleanShortFlagsChainIntoAValueFlag) {
  Small s;
  ASSERT_FALSE(s.app.Evaluate({"-vqpdir"}).Ends());
  EXPECT_TRUE(*s.verbose);
  EXPECT_TRUE(*s.quiet);
  EXPECT_EQ(*s.path, "dir");
}

TEST(Evaluate, AfterSuccessLaterParsesChangeNothing) {
  Small s;
  ASSERT_FALSE(s.app.Evaluate({"--path=a"}).Ends());
  *s.path = "adjusted after the parse";
  EXPECT_FALSE(s.app.Evaluate({"--path=a"}).Ends());
  // An unknown flag would fail a first parse. That it passes here shows the arguments are no
  // longer looked at.
  EXPECT_FALSE(s.app.Evaluate({"--bogus"}).Ends());
  EXPECT_EQ(*s.path, "adjusted after the parse");
}

TEST(Evaluate, AFailedParseLeavesDefaults) {
  Small s;
  // The good flag stands before the bad one, so an empty path afterwards proves that values are
  // held back until the whole line has been accepted.
  cli::Outcome o = s.app.Evaluate({"--path=a", "--count=x"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.stream, Stream::kStderr);
  // The message names ParseFloat although the flag is an integer, because the text is read as a
  // floating-point number first.
  EXPECT_EQ(o.text, "tool: error: strconv.ParseFloat: parsing \"x\": invalid syntax, try --help\n");
  EXPECT_EQ(*s.path, "");
  EXPECT_FALSE(s.app.parsed());
  // A corrected line may still be parsed.
  EXPECT_FALSE(s.app.Evaluate({"--path=b"}).Ends());
  EXPECT_EQ(*s.path, "b");
}

TEST(Evaluate, OutputsAndTheirStreams) {
  // A fixed width keeps the help texts from depending on the terminal that runs the tests.
  setenv("COLUMNS", "80", 1);
  const std::vector<std::tuple<std::string, Stream, std::string>> rows = {
      {"--help", Stream::kStderr, "usage: tool [<flags>]\n"},
      {"--help-long", Stream::kStdout, "usage: tool [<flags>]\n"},
      {"--help-man", Stream::kStdout, ".TH TOOL 1"},
      {"--completion-script-bash", Stream::kStdout, "# bash completion for tool\n"},
      {"--completion-script-zsh", Stream::kStdout, "#compdef tool\n"},
      {"--completion-bash", Stream::kStdout, "--help\n--path\n"},
  };
  for (const auto& [flag, stream, prefix] : rows) {
    SCOPED_TRACE(flag);
    Small s;
    cli::Outcome o = s.app.Evaluate({flag});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.stream, stream);
    // A search with rfind from position 0 can match only at the start, so this checks a prefix
    // without pinning the whole text.
    EXPECT_EQ(o.text.rfind(prefix, 0), 0u) << o.text;
    // A request for output ends the run without counting as a parse.
    EXPECT_FALSE(s.app.parsed());
  }
}

// Placeholders: the default as written, text defaults quoted, the name in capitals without one;
// with no flag of width under 30 the help column follows the two leading blanks directly.
TEST(Usage, Placeholders) {
  cli::App app("t");
  app.String("name", "N.", "a \"b\"");
  app.Int("n", "Count.", -3);
  app.Duration("d", "Wait.", 90s);
  app.String("empty", "E.", "", 'e');
  // The widest flag sets the help column: --name with its quoted default takes 22 columns
  // including the indent, two blanks follow, and so every help text starts after column 24.
  EXPECT_EQ(app.Usage(80),
            "usage: t [<flags>]\n"
            "\n"
            "Flags:\n"
            "      --help            Show context-sensitive help (also try --help-long and\n"
            "                        --help-man).\n"
            "      --name=\"a \\\"b\\\"\"  N.\n"
            "      --n=-3            Count.\n"
            "      --d=1m30s         Wait.\n"
            "  -e, --empty=EMPTY     E.\n"
            "\n");
}

TEST(Usage, LongWordsAndTinyWidthsDoNotBreak) {
  cli::App app("t");
  app.Bool("x", "averyveryverylongwordthatdoesnotfit short");
  // Zero and negative widths leave no room at all. The wrapping must still come to an end and give
  // a word that does not fit a line of its own, unbroken.
  for (int width : {0, -5, 1, 10}) {
    std::string u = app.Usage(width);
    EXPECT_NE(u.find("averyveryverylongwordthatdoesnotfit\n"), std::string::npos) << u;
    EXPECT_NE(u.find("short\n"), std::string::npos);
  }
}

// The summary becomes the NAME line's description, escaped as roff text; without one the line
// holds the name alone. The usage text never shows it.
TEST(ManPage, NameLineCarriesTheSummary) {
  setenv("COLUMNS", "80", 1);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ".SH NAME\ntool\n.SH SYNOPSIS\n"},
      {"Reads things", ".SH NAME\ntool \\- Reads things\n.SH SYNOPSIS\n"},
      {"Sub-second checks \\ more",
       ".SH NAME\ntool \\- Sub\\-second checks \\e more\n.SH SYNOPSIS\n"},
  };
  for (const auto& [summary, name_section] : rows) {
    SCOPED_TRACE(summary);
    Small s;
    if (!summary.empty()) s.app.SetSummary(summary);
    // The expected text runs from the NAME heading to the SYNOPSIS heading, so anything extra
    // between the two would fail the row.
    EXPECT_NE(s.app.ManPage().find(name_section), std::string::npos) << s.app.ManPage();
    EXPECT_EQ(s.app.Usage(80), Small{}.app.Usage(80));
  }
}

TEST(SetShort, AddsTheShortForm) {
  cli::App app("t");
  // The help flag is not declared here: the app brings it along, and SetShort gives it a letter
  // afterwards.
  app.SetShort("help", 'h');
  setenv("COLUMNS", "80", 1);
  cli::Outcome o = app.Evaluate({"-h"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.text.find("  -h, --help  "), std::string::npos) << o.text;
}

TEST(OutputWidth, FollowsColumns) {
  const std::vector<std::pair<std::string, int>> rows = {{"120", 120}, {"40", 40}, {"+50", 50}};
  for (const auto& [v, w] : rows) {
    setenv("COLUMNS", v.c_str(), 1);
    EXPECT_EQ(cli::OutputWidth(), w) << v;
  }
  // Not a number: the terminal (none under the test runner's pipes) or 80.
  for (const char* v : {"", "abc", "12x"}) {
    setenv("COLUMNS", v, 1);
    int w = cli::OutputWidth();
    // With a terminal on standard error the result depends on its window, so 80 can be demanded
    // only without one.
    if (!isatty(2)) {
      EXPECT_EQ(w, 80) << v;
    }
  }
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run later.
  unsetenv("COLUMNS");
}

TEST(BaseName, LastPathElement) {
  // The edge rows behave like POSIX basename: a trailing slash is ignored, "/" stays itself and an
  // empty path gives ".".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/usr/bin/velmora_exporter", "velmora_exporter"},
      {"./x", "x"},
      {"x", "x"},
      {"/a/b/", "b"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(cli::BaseName(in), out) << in;
}

}  // namespace
