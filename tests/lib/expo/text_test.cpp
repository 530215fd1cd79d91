/*
 * Checks the text page byte for byte: samples go through a registry, are gathered, encoded and
 * compared with a literal page. Most tests share GatherText for that path, so one comparison
 * covers family and sample order, escaping, number form and line ends together. The samples are
 * often sent out of order on purpose, and the expected page shows where each belongs. The promtool
 * tests pass the same kind of page to an external parser and linter, so they need
 * /usr/bin/promtool on the machine.
 */
#include <gtest/gtest.h>

#include "expo/encode.h"
#include "fixtures.h"
#include "rig/process.h"

namespace {

using expo::MetricType;
using expo::NewDesc;
using expo_test::Counter;
using expo_test::Gauge;
using expo_test::RegistryOf;

// Builds a fresh registry for each call, so pages do not affect one another. A failed gathering is
// recorded as a test failure and gives an empty string, which the caller's comparison then rejects
// too.
std::string GatherText(std::vector<expo::Sample> samples) {
  auto reg = RegistryOf(std::move(samples));
  auto fams = reg->Gather();
  // error() is read only when the gathering failed; the message is built from the same check.
  EXPECT_TRUE(fams.ok()) << (fams.ok() ? "" : fams.error().message);
  std::string out;
  if (fams.ok()) expo::EncodeText(*fams, out);
  return out;
}

TEST(TextEncoding, LabelValueEscaping) {
  struct Case {
    std::string value, written;
  };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tand\rcr", "tab\tand\rcr"},  // only three characters are escaped
      {"grüße", "grüße"},
  };
  auto d = NewDesc("pg_e", "h", {"v"});
  // Values longer than any fixed buffer, escaped throughout.
  std::string long_in, long_out;
  // Each round adds 4 bytes of input and 7 of output, three of the four characters being escaped:
  // 6000 bytes grow to 10500. An encoder that reserved room for the unescaped length would fall
  // short.
  for (int i = 0; i < 1500; ++i) {
    long_in += "a\"\n\\";
    long_out += "a\\\"\\n\\\\";
  }
  cases.push_back({long_in, long_out});
  // The opposite extreme: a long value with nothing to escape, which must come out unchanged.
  cases.push_back({std::string(5000, 'x'), std::string(5000, 'x')});
  for (const auto& c : cases) {
    EXPECT_EQ(GatherText({Gauge(d, {c.value}, 1)}),
              "# HELP pg_e h\n# TYPE pg_e gauge\npg_e{v=\"" + c.written + "\"} 1\n")
        << c.value;
  }
}

TEST(TextEncoding, NamesAndValuesOfEveryShortLengthAreWrittenWhole) {
  // Short texts are copied in overlapping words of a few fixed sizes: each length is a case.
  auto text = [](size_t n, char from) {
    std::string t;
    // The letter depends on the position, so a piece copied from the wrong offset changes the
    // text, which a run of one letter would hide.
    for (size_t i = 0; i < n; ++i) t += static_cast<char>(from + i % 26);
    return t;
  };
  // The prefixes give the three texts different lengths at each step: for n = 8 the name has 11
  // bytes, the label name 9 and the value 8. They also keep both names from being empty at n = 0,
  // where the value is.
  for (size_t n = 0; n <= 70; ++n) {
    const std::string name = "pg_" + text(n, 'a'), label = "l" + text(n, 'A'), value = text(n, 'a');
    EXPECT_EQ(GatherText({Gauge(NewDesc(name, "h", {label}), {value}, 1)}),
              "# HELP " + name + " h\n# TYPE " + name + " gauge\n" + name + "{" + label + "=\"" +
                  value + "\"} 1\n")
        << n;
  }
}

TEST(TextEncoding, HugeSamplesBetweenSmallOnes) {
  auto d = NewDesc("pg_m", "h", {"v", "w"});
  // Used for both labels, so one sample line takes over 10000 bytes. The value sorts after "b" and
  // before "z", which puts that line between short ones, and a mistake in the space kept for it
  // would damage its neighbours.
  const std::string big(5000, 'm');
  EXPECT_EQ(GatherText({Gauge(d, {"z", "1"}, 4), Gauge(d, {big, big}, 3), Gauge(d, {"a", "2"}, 1),
                        Gauge(d, {"b", ""}, 2)}),
            "# HELP pg_m h\n# TYPE pg_m gauge\n"
            "pg_m{v=\"a\",w=\"2\"} 1\n"
            "pg_m{v=\"b\",w=\"\"} 2\n"
            "pg_m{v=\"" +
                big + "\",w=\"" + big +
                "\"} 3\n"
                "pg_m{v=\"z\",w=\"1\"} 4\n");
}

// Help text has fewer escapes than label values: backslash and newline are escaped, but a double
// quote stays as it is. With an empty help the line still ends in the blank after the name.
TEST(TextEncoding, HelpEscaping) {
  struct Case {
    std::string help, written;
  };
  const Case cases[] = {
      {"Plain help.", "Plain help."},
      {"", ""},
      {"a\\b", "a\\\\b"},
      {"line1\nline2", "line1\\nline2"},
      {"keeps \"quotes\"", "keeps \"quotes\""},
  };
  for (const auto& c : cases) {
    auto d = NewDesc("pg_h", c.help, {});
    EXPECT_EQ(GatherText({Gauge(d, {}, 2)}),
              "# HELP pg_h " + c.written + "\n# TYPE pg_h gauge\npg_h 2\n")
        << c.help;
  }
}

// Families by name bytes, samples by label values, labels by name; no braces without labels.
TEST(TextEncoding, OrdersFamiliesSamplesAndLabels) {
  // The labels are declared as instance, uri, state, datname but sorted by name, so datname is
  // compared first. That is why the db0 row with datname "beta" comes after the db1 row with
  // "alpha". For rows equal in datname and instance, state decides: "active" before "idle".
  auto act =
      NewDesc("pg_stat_activity_count", "Connections.", {"instance", "uri", "state", "datname"});
  auto up = NewDesc("pg_up", "Up.", {});
  auto big = NewDesc("pg_Z", "Upper case sorts first.", {"instance"});
  // A name that is a prefix of another sorts before it, so this family precedes
  // pg_stat_activity_count although its samples are sent later.
  auto under = NewDesc("pg_stat_a", "Prefix of the next name.", {"instance"});
  const std::string text = GatherText({
      Gauge(up, {}, 1),
      Gauge(act, {"db1", "host=a", "idle", "zeta"}, 3),
      Gauge(act, {"db1", "host=a", "active", "zeta"}, 2),
      Gauge(act, {"db1", "host=a", "active", "alpha"}, 1.5),
      Gauge(act, {"db0", "host=a", "idle", "beta"}, 7),
      Gauge(under, {"x"}, 0),
      Gauge(big, {"x"}, -1),
  });
  EXPECT_EQ(
      text,
      "# HELP pg_Z Upper case sorts first.\n"
      "# TYPE pg_Z gauge\n"
      "pg_Z{instance=\"x\"} -1\n"
      "# HELP pg_stat_a Prefix of the next name.\n"
      "# TYPE pg_stat_a gauge\n"
      "pg_stat_a{instance=\"x\"} 0\n"
      "# HELP pg_stat_activity_count Connections.\n"
      "# TYPE pg_stat_activity_count gauge\n"
      "pg_stat_activity_count{datname=\"alpha\",instance=\"db1\",state=\"active\",uri=\"host=a\"} "
      "1.5\n"
      "pg_stat_activity_count{datname=\"beta\",instance=\"db0\",state=\"idle\",uri=\"host=a\"} 7\n"
      "pg_stat_activity_count{datname=\"zeta\",instance=\"db1\",state=\"active\",uri=\"host=a\"} "
      "2\n"
      "pg_stat_activity_count{datname=\"zeta\",instance=\"db1\",state=\"idle\",uri=\"host=a\"} 3\n"
      "# HELP pg_up Up.\n"
      "# TYPE pg_up gauge\n"
      "pg_up 1\n");
}

// Label values compare as bytes, position by position in sorted-name order.
TEST(TextEncoding, SampleOrderIsByteOrderOfLabelValues) {
  // Declared as b, a, so {"1", "z"} means b="1" and a="z", and a is compared first. The two rows
  // with a="z" are told apart by b. The first byte of "é" is 0xC3, above "z" when bytes are
  // unsigned; compared as signed chars that row would come first.
  auto d = NewDesc("pg_o", "h", {"b", "a"});
  const std::string text = GatherText({
      Gauge(d, {"1", "é"}, 1),
      Gauge(d, {"1", "z"}, 2),
      Gauge(d, {"1", "Z"}, 3),
      Gauge(d, {"0", "z"}, 4),
      Gauge(d, {"1", ""}, 5),
      Gauge(d, {"2", "a"}, 6),
  });
  EXPECT_EQ(text,
            "# HELP pg_o h\n# TYPE pg_o gauge\n"
            "pg_o{a=\"\",b=\"1\"} 5\n"
            "pg_o{a=\"Z\",b=\"1\"} 3\n"
            "pg_o{a=\"a\",b=\"2\"} 6\n"
            "pg_o{a=\"z\",b=\"0\"} 4\n"
            "pg_o{a=\"z\",b=\"1\"} 2\n"
            "pg_o{a=\"é\",b=\"1\"} 1\n");
}

// A label that changes only in the last sample collected still orders the family.
TEST(TextEncoding, LabelChangingOnlyOnceStillOrders) {
  // Label c never changes, and a stays "m" until the fourth sample. If a were taken for constant
  // after the first three, b alone would decide and the row with b="9" would come last instead of
  // first.
  auto d = NewDesc("pg_q", "h", {"a", "b", "c"});
  EXPECT_EQ(GatherText({Gauge(d, {"m", "2", "k"}, 1), Gauge(d, {"m", "1", "k"}, 2),
                        Gauge(d, {"m", "3", "k"}, 3), Gauge(d, {"a", "9", "k"}, 4)}),
            "# HELP pg_q h\n# TYPE pg_q gauge\n"
            "pg_q{a=\"a\",b=\"9\",c=\"k\"} 4\n"
            "pg_q{a=\"m\",b=\"1\",c=\"k\"} 2\n"
            "pg_q{a=\"m\",b=\"2\",c=\"k\"} 1\n"
            "pg_q{a=\"m\",b=\"3\",c=\"k\"} 3\n");
}

// Two descriptors of one family listing the same labels in another order make one family.
TEST(TextEncoding, DescriptorsWithPermutedLabelsShareAFamily) {
  // Each value starts with the letter of its label, so a value matched by position instead of by
  // name would show: d2's first value belongs to b, d1's to c.
  auto d1 = NewDesc("pg_p", "h", {"c", "a", "b"});
  auto d2 = NewDesc("pg_p", "h", {"b", "c", "a"});
  const std::string text = GatherText({
      Gauge(d1, {"c1", "a1", "b1"}, 1),
      Gauge(d2, {"b0", "c0", "a0"}, 2),
  });
  EXPECT_EQ(text,
            "# HELP pg_p h\n# TYPE pg_p gauge\n"
            "pg_p{a=\"a0\",b=\"b0\",c=\"c0\"} 2\n"
            "pg_p{a=\"a1\",b=\"b1\",c=\"c1\"} 1\n");
}

TEST(TextEncoding, ValuesUseTheExpositionForm) {
  // The keys a to e keep the page in the order of the list. 1234567 is written with an exponent
  // while 123456 is not, and 0.00001 gets one too.
  auto d = NewDesc("pg_v", "h", {"k"});
  const std::string text = GatherText({
      Gauge(d, {"a"}, 1234567),
      Gauge(d, {"b"}, 0.00001),
      Gauge(d, {"c"}, std::numeric_limits<double>::quiet_NaN()),
      Gauge(d, {"d"}, -std::numeric_limits<double>::infinity()),
      Gauge(d, {"e"}, 123456),
  });
  EXPECT_EQ(text,
            "# HELP pg_v h\n# TYPE pg_v gauge\n"
            "pg_v{k=\"a\"} 1.234567e+06\n"
            "pg_v{k=\"b\"} 1e-05\n"
            "pg_v{k=\"c\"} NaN\n"
            "pg_v{k=\"d\"} -Inf\n"
            "pg_v{k=\"e\"} 123456\n");
}

// Each family's TYPE line names its own type; the samples of either type are written alike.
TEST(TextEncoding, EachFamilyNamesItsType) {
  // The help holds a backslash, so the escaping of the HELP line is checked for a counter as well.
  const auto counter =
      NewDesc("pg_rows_read_total", "Rows read \\ in all.", {"table"}, MetricType::kCounter);
  const auto bare = NewDesc("pg_commits_total", "Commits.", {}, MetricType::kCounter);
  // Leaves out the type argument and must come out like the descriptor below, which names kGauge.
  const auto gauge = NewDesc("pg_rows_live", "Rows live.", {"table"});
  const auto explicit_gauge = NewDesc("pg_rows_dead", "Rows dead.", {}, MetricType::kGauge);
  struct Case {
    const char* name;
    std::vector<expo::Sample> samples;
    std::string text;
  };
  // The first case sends table "b" before "a", so it checks sorting within a counter family; the
  // last one sends three families out of name order.
  const Case cases[] = {
      {"a counter with labels",
       {Counter(counter, {"b\"\n"}, 12), Counter(counter, {"a"}, 1.5e9)},
       "# HELP pg_rows_read_total Rows read \\\\ in all.\n# TYPE pg_rows_read_total counter\n"
       "pg_rows_read_total{table=\"a\"} 1.5e+09\npg_rows_read_total{table=\"b\\\"\\n\"} 12\n"},
      {"a counter without labels at zero",
       {Counter(bare, {}, 0)},
       "# HELP pg_commits_total Commits.\n# TYPE pg_commits_total counter\npg_commits_total 0\n"},
      {"a gauge by default and by choice",
       {Gauge(gauge, {"a"}, 3), Gauge(explicit_gauge, {}, -1)},
       "# HELP pg_rows_dead Rows dead.\n# TYPE pg_rows_dead gauge\npg_rows_dead -1\n"
       "# HELP pg_rows_live Rows live.\n# TYPE pg_rows_live gauge\npg_rows_live{table=\"a\"} 3\n"},
      {"both types on one page, in name order",
       {Gauge(gauge, {"a"}, 3), Counter(bare, {}, 7), Counter(counter, {"a"}, 2)},
       "# HELP pg_commits_total Commits.\n# TYPE pg_commits_total counter\npg_commits_total 7\n"
       "# HELP pg_rows_live Rows live.\n# TYPE pg_rows_live gauge\npg_rows_live{table=\"a\"} 3\n"
       "# HELP pg_rows_read_total Rows read \\\\ in all.\n# TYPE pg_rows_read_total counter\n"
       "pg_rows_read_total{table=\"a\"} 2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(GatherText(c.samples), c.text) << c.name;
}

// promtool reads each family's type off the page: a counter named *_total passes its lint, and
// the findings that depend on the type show that it read the type written.
TEST(TextEncoding, PromtoolReadsEachFamilysType) {
  // `finding` is the complete output expected from promtool, and an empty one means that the page
  // passes.
  struct Case {
    const char* name;
    MetricType type;
    std::string finding;
  };
  // Name and type are crossed: the suffix _total is right for a counter and wrong for a gauge. If
  // the type were lost or misread, the findings would change.
  const Case cases[] = {
      {"pg_rows_read_total", MetricType::kCounter, ""},
      {"pg_rows_read", MetricType::kCounter,
       "pg_rows_read counter metrics should have \"_total\" suffix\n"},
      {"pg_rows_live_total", MetricType::kGauge,
       "pg_rows_live_total non-counter metrics should not have \"_total\" suffix\n"},
      {"pg_rows_live", MetricType::kGauge, ""},
  };
  for (const Case& c : cases) {
    const auto d = NewDesc(c.name, "Rows.", {"table"}, c.type);
    // A sample takes its descriptor's type, counter or gauge.
    const std::string text = GatherText({Gauge(d, {"a"}, 1), Gauge(d, {"b"}, 2)});
    // The page is passed as the command's input; the arguments name no file.
    auto r = rig::RunCommand({"/usr/bin/promtool", "check", "metrics"}, {}, text);
    // Both output streams are joined, so the check does not depend on which of them promtool uses
    // for a finding.
    EXPECT_EQ(r.out + r.err, c.finding) << c.name << "\n" << text;
    // The exit status has to agree with the output: zero without a finding, nonzero with one.
    if (c.finding.empty()) {
      EXPECT_EQ(r.status, 0) << c.name;
    } else {
      EXPECT_NE(r.status, 0) << c.name;
    }
  }
}

// The text output of a realistic gathering passes promtool's own parser and linter.
TEST(TextEncoding, PromtoolAcceptsTheOutput) {
  auto a =
      NewDesc("pg_locks_held", "Number of locks held.", {"instance", "uri", "datname", "mode"});
  auto b = NewDesc("pg_database_size_bytes", "Disk space used by the database.",
                   {"instance", "uri", "datname"});
  auto c =
      NewDesc("pg_up", "Whether the last scrape could reach the instance.", {"instance", "uri"});
  std::vector<expo::Sample> samples;
  const char* modes[] = {"AccessShareLock", "RowExclusiveLock", "ExclusiveLock"};
  for (int db = 0; db < 5; ++db) {
    // The name holds a quote, a backslash and a newline, the three characters escaped in a label
    // value, so promtool has to undo them all to read the page.
    const std::string name = "db\"" + std::to_string(db) + "\\\n";
    // Large values that differ in the last digit, such as 8500000001, need both an exponent and
    // all their digits: 8.500000001e+09.
    samples.push_back(Gauge(b, {"main", "host=h port=1", name}, 8.5e9 + db));
    for (const char* m : modes) {
      // Gives 0, 0.25, 0.5, 0.75 and 1, so the page has whole numbers and fractions beside the
      // exponents.
      samples.push_back(Gauge(a, {"main", "host=h port=1", name, m}, db * 0.25));
    }
  }
  // An infinite value, to have promtool read that special form as well.
  samples.push_back(Gauge(c, {"main", "host=h port=1"}, std::numeric_limits<double>::infinity()));
  const std::string text = GatherText(std::move(samples));
  auto r = rig::RunCommand({"/usr/bin/promtool", "check", "metrics"}, {}, text);
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\n" << text;
  // Output is checked besides the status, so a remark from the linter fails the test even if the
  // exit status is zero.
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
