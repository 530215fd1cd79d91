// The service's own keys: defaults, accepted values, and refusals that name the key and value.
#include "exporter/options.h"

#include <gtest/gtest.h>

#include "exporter/config_file.h"

#include "rig/process.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// The keys of a file as start-up reads it.
base::Result<ServiceOptions> ReadOptions(const std::string& path) {
  // The path goes along with the text because a relative web.config_file is resolved against the
  // directory of the configuration file. A failed read is passed on as well, and FileOptions
  // answers it with the defaults.
  return FileOptions(path, ReadWhole(path));
}

// A text that is no mapping, or no YAML at all, is not an error for this reading, and keys that
// belong to other readings are passed over. Only a present key with a bad value is refused, as the
// tests further down show.
TEST(OptionsTest, AbsentKeysAndNonYamlTextsGiveTheDefaults) {
  for (const char* text : {"", "# only a comment\n", "address: 127.0.0.1\n", "[1, 2]\n",
                           "a: [unclosed\n", "scrape_uri: x\ninstances: []\n"}) {
    auto o = DecodeOptions(text);
    ASSERT_TRUE(o.ok()) << text;
    // The expected numbers are written out rather than taken from a default ServiceOptions, so a
    // changed default fails here and has to be changed in both places.
    EXPECT_EQ(o->ScrapeTimeout, 60s) << text;
    EXPECT_EQ(o->DbMaxConnections, 3) << text;
    EXPECT_FALSE(o->ExporterMetrics) << text;
    EXPECT_FALSE(o->ExtendedAreas) << text;
    EXPECT_EQ(o->ReturnMemoryAfter, 2s) << text;
    EXPECT_EQ(o->PerDatabase.mode, PerDatabaseOptions::Mode::kOff) << text;
    EXPECT_TRUE(o->PerDatabase.names.empty()) << text;
    EXPECT_TRUE(o->PerDatabase.exclude.empty()) << text;
    EXPECT_EQ(o->PerDatabase.limit, 100) << text;
  }
}

// Durations combine units (1m30s is 60 + 30 = 90 seconds), yes and on count as true, and byte
// sizes take a unit such as MiB. Each call decodes from the defaults again, so nothing set by one
// text carries over to the next.
TEST(OptionsTest, ValuesAreReadInTheConfigurationsOwnNotation) {
  auto o = DecodeOptions(
      "scrape_timeout: 1m30s\ndb_max_connections: 7\nexporter_metrics: yes\nextended_areas: on\n");
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->ScrapeTimeout, 90s);
  EXPECT_EQ(o->DbMaxConnections, 7);
  EXPECT_TRUE(o->ExporterMetrics);
  EXPECT_TRUE(o->ExtendedAreas);
  // Zero is allowed here, with or without a unit, whereas scrape_timeout refuses 0s.
  for (const auto& [text, want] :
       {std::pair{"return_memory_after: 0s\n", 0s}, std::pair{"return_memory_after: 0\n", 0s},
        std::pair{"return_memory_after: 1m\n", 60s}}) {
    o = DecodeOptions(text);
    ASSERT_TRUE(o.ok()) << text << o.error().message;
    EXPECT_EQ(o->ReturnMemoryAfter, want) << text;
  }

  o = DecodeOptions(
      "web:\n  read_header_timeout: 2s\n  idle_timeout: 90s\n  write_timeout: 5m\n"
      "  max_connections: 64\n  max_reply_memory: 64MiB\n");
  ASSERT_TRUE(o.ok()) << o.error().message;
  // 64 shifted left by 20 bits is 67,108,864 bytes, the value of 64MiB.
  EXPECT_EQ(o->Web.MaxReplyMemory, uint64_t{64} << 20);
  EXPECT_EQ(o->Web.ReadHeaderTimeout, 2s);
  EXPECT_EQ(o->Web.IdleTimeout, 90s);
  EXPECT_EQ(o->Web.WriteTimeout, 5min);
  EXPECT_EQ(o->Web.MaxConnections, 64);
  // The key without a value is null, not a wrong type; a scalar such as "web: 5" is refused.
  EXPECT_TRUE(DecodeOptions("web:\n").ok()) << "an empty web mapping keeps the defaults";

  // Takes top at its upper bound and query_text_bytes at zero, and turns both flags away from
  // their defaults.
  o = DecodeOptions(
      "statements:\n  enabled: yes\n  min_interval: 1m30s\n  top: 10000\n"
      "  query_text_bytes: 0\n  exclude_own: false\n");
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_TRUE(o->Statements.enabled);
  EXPECT_EQ(o->Statements.min_interval, 90s);
  EXPECT_EQ(o->Statements.top, 10000);
  EXPECT_EQ(o->Statements.query_text_bytes, 0);
  EXPECT_FALSE(o->Statements.exclude_own);
  // The other end of the range for top, with the flags left out: enabled is false and exclude_own
  // true again, so a partly filled mapping keeps the default of each key it does not name.
  o = DecodeOptions("statements:\n  top: 1\n  query_text_bytes: 1048576\n");
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_FALSE(o->Statements.enabled);
  EXPECT_EQ(o->Statements.top, 1);
  EXPECT_EQ(o->Statements.query_text_bytes, 1048576);
  EXPECT_TRUE(o->Statements.exclude_own);
  EXPECT_TRUE(DecodeOptions("statements:\n").ok())
      << "an empty statements mapping keeps the defaults";

  // A timeout below one second keeps its milliseconds, and 1 is the smallest number of connections
  // accepted; 0 is refused below.
  o = DecodeOptions("scrape_timeout: 250ms\ndb_max_connections: 1\nexporter_metrics: false\n");
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->ScrapeTimeout, 250ms);
  EXPECT_EQ(o->DbMaxConnections, 1);
  EXPECT_FALSE(o->ExporterMetrics);
}

// A key inside a mapping is named by its dotted path, such as web.idle_timeout, so that the
// message tells it from a key of the same name elsewhere.
TEST(OptionsTest, InvalidValuesNameTheKeyAndTheValue) {
  struct Case {
    const char* yaml;
    // A part of the message, not all of it. Some entries stop after the key and leave the reason
    // open; others start at "for key" and leave open how the value is shown, as for the list [1s].
    const char* want;
  } cases[] = {
      {"scrape_timeout: soon\n", "invalid value \"soon\" for key scrape_timeout: "},
      {"scrape_timeout: 0s\n", "invalid value \"0s\" for key scrape_timeout: must be longer"},
      {"scrape_timeout: -5s\n", "invalid value \"-5s\" for key scrape_timeout: must be longer"},
      {"scrape_timeout: [1s]\n", "for key scrape_timeout: "},
      {"db_max_connections: three\n", "invalid value \"three\" for key db_max_connections: "},
      {"db_max_connections: 0\n", "invalid value \"0\" for key db_max_connections: must be"},
      {"db_max_connections: 101\n", "invalid value \"101\" for key db_max_connections: must be"},
      {"db_max_connections: 2.5\n", "invalid value \"2.5\" for key db_max_connections: "},
      {"exporter_metrics: sometimes\n", "invalid value \"sometimes\" for key exporter_metrics: "},
      {"exporter_metrics: 1\n", "invalid value \"1\" for key exporter_metrics: "},
      {"extended_areas: all\n", "invalid value \"all\" for key extended_areas: "},
      {"return_memory_after: -1s\n",
       "invalid value \"-1s\" for key return_memory_after: must not be negative"},
      {"return_memory_after: idle\n", "invalid value \"idle\" for key return_memory_after: "},
      {"web: 5\n", "invalid value \"5\" for key web: must be a mapping"},
      {"web:\n  read_header_timeout: 0s\n",
       "invalid value \"0s\" for key web.read_header_timeout: must be longer"},
      {"web:\n  idle_timeout: later\n", "invalid value \"later\" for key web.idle_timeout: "},
      {"web:\n  write_timeout: -1s\n", "invalid value \"-1s\" for key web.write_timeout: "},
      {"web:\n  max_connections: 0\n",
       "invalid value \"0\" for key web.max_connections: must be between 1 and 1000000"},
      {"web:\n  max_connections: many\n", "for key web.max_connections: not a whole number"},
      {"web:\n  max_reply_memory: lots\n",
       "invalid value \"lots\" for key web.max_reply_memory: not a byte size"},
      {"web:\n  max_reply_memory: 0\n",
       "invalid value \"0\" for key web.max_reply_memory: must be more than 0 bytes"},
      {"collectors: c.yaml\n",
       "invalid value \"c.yaml\" for key collectors: must be a list of file names or glob "
       "patterns"},
      {"collectors: [a.yaml, \"\"]\n",
       "invalid value \"\" for key collectors: must be a list of file names or glob patterns"},
      {"collectors: [[a.yaml]]\n", "for key collectors: must be a list of file names"},
      {"collectors: [\"a\\0b\"]\n", "for key collectors: a file name cannot hold a NUL byte"},
      {"statements: on\n", "invalid value \"on\" for key statements: must be a mapping"},
      {"statements:\n  enabled: maybe\n", "invalid value \"maybe\" for key statements.enabled: "},
      {"statements:\n  top: 0\n",
       "invalid value \"0\" for key statements.top: must be between 1 and 10000"},
      {"statements:\n  top: 10001\n",
       "invalid value \"10001\" for key statements.top: must be between 1 and 10000"},
      {"statements:\n  query_text_bytes: -1\n",
       "invalid value \"-1\" for key statements.query_text_bytes: "},
      {"statements:\n  query_text_bytes: 2MiB\n",
       "invalid value \"2MiB\" for key statements.query_text_bytes: "},
      {"statements:\n  min_interval: -1s\n",
       "invalid value \"-1s\" for key statements.min_interval: "},
      {"statements:\n  exclude_own: 2\n", "invalid value \"2\" for key statements.exclude_own: "},
  };
  for (const auto& c : cases) {
    auto o = DecodeOptions(c.yaml);
    // Stops the test at the first text that is accepted, since the lines after it need an error to
    // read.
    ASSERT_FALSE(o.ok()) << c.yaml;
    EXPECT_NE(o.error().message.find(c.want), std::string::npos)
        << c.yaml << " gave: " << o.error().message;
  }
}

// Three states must stay apart: no value or null is off, the scalar all is every database, and a
// list is exactly its names. So [all] means one database called "all", and [] is a list with no
// names, not off.
TEST(OptionsTest, TheDatabasesToReadAreAllOrTheOnesNamed) {
  using Mode = PerDatabaseOptions::Mode;
  using Names = std::vector<std::string>;
  // Longer than the 63 bytes PostgreSQL keeps of a name by default; the reading neither cuts nor
  // refuses it.
  const std::string long_name(100, 'd');
  struct Case {
    std::string yaml;
    Mode mode;
    // Names keep the order of their first appearance, without repeats and with case counting: [b,
    // a, b, A, a] gives b, a, A. Repeats are found after YAML escapes are decoded, so "caf\xE9"
    // and café are one name. Unquoted items such as 123 and yes stay text instead of becoming a
    // number or a boolean.
    Names names;
  } cases[] = {
      {"per_database:\n", Mode::kOff, {}},
      {"per_database: null\n", Mode::kOff, {}},
      {"per_database: ~\n", Mode::kOff, {}},
      {"per_database: all\n", Mode::kAll, {}},
      {"per_database: \"all\"\n", Mode::kAll, {}},
      {"per_database: [all]\n", Mode::kList, {"all"}},
      {"per_database: []\n", Mode::kList, {}},
      {"per_database: [b, a, b, A, a]\n", Mode::kList, {"b", "a", "A"}},
      {"per_database:\n  - \"my db\"\n  - 'o''brien'\n  - a.b\n  - 123\n  - yes\n  - null x\n",
       Mode::kList,
       {"my db", "o'brien", "a.b", "123", "yes", "null x"}},
      // One name written two ways.
      {"per_database: [\"caf\\xE9\", café, cafe]\n", Mode::kList, {"café", "cafe"}},
      {"per_database: [" + long_name + "]\n", Mode::kList, {long_name}},
      // The last of a repeated key counts, whole.
      {"per_database: [a]\nper_database: all\n", Mode::kAll, {}},
      {"per_database: [a]\nper_database: [b]\n", Mode::kList, {"b"}},
  };
  for (const auto& c : cases) {
    auto o = DecodeOptions(c.yaml);
    ASSERT_TRUE(o.ok()) << c.yaml << o.error().message;
    EXPECT_EQ(o->PerDatabase.mode, c.mode) << c.yaml;
    EXPECT_EQ(o->PerDatabase.names, c.names) << c.yaml;
    // Choosing databases leaves the two companion keys at their defaults.
    EXPECT_TRUE(o->PerDatabase.exclude.empty()) << c.yaml;
    EXPECT_EQ(o->PerDatabase.limit, 100) << c.yaml;
  }
}

// Patterns are searched for anywhere in the name unless they anchor themselves. With '^tmp_' the
// name tmp_1 is excluded but my_tmp_1 is not; '(?i)_OLD$' takes a_old in either case but not
// old_a, where the text is not at the end.
TEST(OptionsTest, TheExcludedDatabasesAndTheLimitAreRead) {
  auto o = DecodeOptions(
      "per_database: all\nper_database_exclude: ['^tmp_', '(?i)_OLD$']\nper_database_limit: 7\n");
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->PerDatabase.mode, PerDatabaseOptions::Mode::kAll);
  EXPECT_EQ(o->PerDatabase.limit, 7);
  // The patterns are kept as written and in the order of the file, flags such as (?i) included.
  EXPECT_EQ(o->PerDatabase.exclude.patterns(), (std::vector<std::string>{"^tmp_", "(?i)_OLD$"}));
  struct Match {
    const char* name;
    bool excluded;
  } names[] = {{"tmp_1", true},     {"a_old", true}, {"a_OLD", true},
               {"my_tmp_1", false}, {"prod", false}, {"old_a", false}};
  for (const auto& n : names) {
    EXPECT_EQ(o->PerDatabase.exclude.Matches(n.name), n.excluded) << n.name;
  }

  // In the third text the key is given twice and the later null wins, so the pattern "a" from the
  // first is gone and Matches("a") is false.
  for (const char* none : {"per_database_exclude:\n", "per_database_exclude: []\n",
                           "per_database_exclude: [a]\nper_database_exclude: ~\n"}) {
    o = DecodeOptions(none);
    ASSERT_TRUE(o.ok()) << none << o.error().message;
    EXPECT_TRUE(o->PerDatabase.exclude.empty()) << none;
    EXPECT_FALSE(o->PerDatabase.exclude.Matches("a")) << none;
  }
  // Both ends of the range are accepted, and an underscore may group digits: 1_000 is 1000.
  for (const auto& [text, want] :
       {std::pair{"per_database_limit: 1\n", 1}, std::pair{"per_database_limit: 10000\n", 10000},
        std::pair{"per_database_limit: 1_000\n", 1000}}) {
    o = DecodeOptions(text);
    ASSERT_TRUE(o.ok()) << text << o.error().message;
    EXPECT_EQ(o->PerDatabase.limit, want) << text;
    // A limit alone does not turn the reading of databases on.
    EXPECT_EQ(o->PerDatabase.mode, PerDatabaseOptions::Mode::kOff) << text;
  }
}

TEST(OptionsTest, RefusedDatabaseKeysNameTheKeyAndTheValue) {
  // The loop runs up to and including kMaxPatterns, so the list holds one pattern too many: p0 to
  // p256 are 257 patterns against a maximum of 256. The error names p256, the first one past the
  // limit.
  std::string many = "per_database_exclude: [";
  for (size_t i = 0; i <= utils::NamePatterns::kMaxPatterns; ++i) {
    many += (i ? ", p" : "p") + std::to_string(i);
  }
  many += "]\n";
  // One byte over the limit, 4097 against 4096. The message is expected to repeat the value in
  // full, not shortened.
  const std::string longest(utils::NamePatterns::kMaxPatternBytes + 1, 'a');
  // Spelled out here and not taken from the decoder, so a change of wording there shows up as a
  // failure.
  const std::string kDatabases = "must be all or a list of database names";
  const std::string kPatterns = "must be a list of regular expressions";
  struct Case {
    std::string yaml;
    // The whole message, compared for equality. A list or a mapping has no text of its own and is
    // shown as "". Inside the quotes a NUL byte appears as \x00 and a backslash is doubled, so the
    // pattern (a)\1 is shown as "(a)\\1". Of several bad patterns the first is reported: "(" and
    // not "[". Backreferences and lookahead are refused as the pattern syntax has neither.
    std::string want;
  } cases[] = {
      {"per_database: some\n", "invalid value \"some\" for key per_database: " + kDatabases},
      {"per_database: ALL\n", "invalid value \"ALL\" for key per_database: " + kDatabases},
      {"per_database: true\n", "invalid value \"true\" for key per_database: " + kDatabases},
      {"per_database: \"\"\n", "invalid value \"\" for key per_database: " + kDatabases},
      {"per_database: {a: b}\n", "invalid value \"\" for key per_database: " + kDatabases},
      {"per_database: [a, [b]]\n", "invalid value \"\" for key per_database: " + kDatabases},
      {"per_database: [a, {b: c}]\n", "invalid value \"\" for key per_database: " + kDatabases},
      {"per_database: [a, \"\"]\n",
       "invalid value \"\" for key per_database: a database name must not be empty"},
      {"per_database:\n  - a\n  -\n",
       "invalid value \"\" for key per_database: a database name must not be empty"},
      {"per_database: [\"a\\0b\"]\n",
       "invalid value \"a\\x00b\" for key per_database: a database name cannot hold a NUL byte"},
      {"per_database_exclude: '^tmp'\n",
       "invalid value \"^tmp\" for key per_database_exclude: " + kPatterns},
      {"per_database_exclude: {a: b}\n",
       "invalid value \"\" for key per_database_exclude: " + kPatterns},
      {"per_database_exclude: [a, [b]]\n",
       "invalid value \"\" for key per_database_exclude: " + kPatterns},
      {"per_database_exclude: [a, ~]\n",
       "invalid value \"\" for key per_database_exclude: " + kPatterns},
      {"per_database_exclude: [ok, '(', '[']\n",
       "invalid value \"(\" for key per_database_exclude: missing ): ("},
      {"per_database_exclude: ['(a)\\1']\n",
       "invalid value \"(a)\\\\1\" for key per_database_exclude: invalid escape sequence: \\1"},
      {"per_database_exclude: ['(?=x)']\n",
       "invalid value \"(?=x)\" for key per_database_exclude: invalid perl operator: (?="},
      {many, "invalid value \"p256\" for key per_database_exclude: more than 256 patterns"},
      {"per_database_exclude: [ok, " + longest + "]\n",
       "invalid value \"" + longest + "\" for key per_database_exclude: longer than 4096 bytes"},
      {"per_database_limit: 0\n",
       "invalid value \"0\" for key per_database_limit: must be between 1 and 10000"},
      {"per_database_limit: 10001\n",
       "invalid value \"10001\" for key per_database_limit: must be between 1 and 10000"},
      {"per_database_limit: -1\n",
       "invalid value \"-1\" for key per_database_limit: must be between 1 and 10000"},
      {"per_database_limit: many\n",
       "invalid value \"many\" for key per_database_limit: not a whole number"},
      {"per_database_limit: 2.5\n",
       "invalid value \"2.5\" for key per_database_limit: not a whole number"},
      {"per_database_limit: [5]\n",
       "invalid value \"\" for key per_database_limit: not a whole number"},
  };
  for (const auto& c : cases) {
    auto o = DecodeOptions(c.yaml);
    ASSERT_FALSE(o.ok()) << c.yaml;
    EXPECT_EQ(o.error().message, c.want) << c.yaml;
  }
}

// A file that cannot be read is no error at this point: the result is ok and holds the default of
// 3 connections. The second half makes sure that 3 is not simply what any file gives.
TEST(OptionsTest, FilesThatCannotBeReadGiveTheDefaultsAndFilesAreRead) {
  auto missing = ReadOptions("/nonexistent/velmora.yaml");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->DbMaxConnections, 3);

  rig::TempDir dir;
  // Differs from the default, so a reading that ignored the file would be noticed.
  auto path = dir.Write("c.yaml", "db_max_connections: 9\n");
  auto read = ReadOptions(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->DbMaxConnections, 9);
}

// DecodeOptions sees only the text and returns the name as written; the step from a relative name
// to a full path is visible only through ReadOptions, which knows where the file lies.
TEST(OptionsTest, TheWebConfigurationFileIsNamedBesideTheConfiguration) {
  EXPECT_EQ(DecodeOptions("web:\n  max_connections: 5\n")->Web.ConfigFile, "");
  EXPECT_EQ(DecodeOptions("web:\n  config_file:\n")->Web.ConfigFile, "") << "null: none";
  EXPECT_EQ(DecodeOptions("web:\n  config_file: /etc/w.yml\n")->Web.ConfigFile, "/etc/w.yml");
  // A null value means no web configuration, but an explicit empty string is refused, as is a
  // list.
  for (const char* bad : {"web:\n  config_file: \"\"\n", "web:\n  config_file: [a]\n"}) {
    auto o = DecodeOptions(bad);
    ASSERT_FALSE(o.ok()) << bad;
    EXPECT_NE(o.error().message.find("for key web.config_file: must be a file name"),
              std::string::npos)
        << o.error().message;
  }

  rig::TempDir dir;
  // The relative name is joined to the directory of c.yaml, not to the working directory of the
  // process, so the service finds the file wherever it is started.
  auto rel = ReadOptions(dir.Write("c.yaml", "web:\n  config_file: web.yml\n"));
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->Web.ConfigFile, dir.File("web.yml"));
  // An absolute name is taken unchanged, even though d.yaml lies in another directory.
  auto abs = ReadOptions(dir.Write("d.yaml", "web:\n  config_file: /srv/web.yml\n"));
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->Web.ConfigFile, "/srv/web.yml");
}

// The shipped example shows every key with its default, and the quickstart runs with it.
TEST(OptionsTest, TheShippedExampleHoldsTheDefaults) {
  // VX_SOURCE_DIR is a string macro set by the build, so the test finds the example independently
  // of the directory it runs in.
  auto o = ReadOptions(std::string(VX_SOURCE_DIR) + "/packaging/velmora-exporter.example.yaml");
  ASSERT_TRUE(o.ok()) << o.error().message;
  // The reference is a default-constructed ServiceOptions. Changing one of the defaults compared
  // below without editing the example, or the reverse, makes this test fail.
  const ServiceOptions def;
  EXPECT_EQ(o->ScrapeTimeout, def.ScrapeTimeout);
  EXPECT_EQ(o->DbMaxConnections, def.DbMaxConnections);
  EXPECT_EQ(o->ExporterMetrics, def.ExporterMetrics);
  EXPECT_EQ(o->ExtendedAreas, def.ExtendedAreas);
  EXPECT_EQ(o->Web.ReadHeaderTimeout, def.Web.ReadHeaderTimeout);
  EXPECT_EQ(o->Web.IdleTimeout, def.Web.IdleTimeout);
  EXPECT_EQ(o->Web.WriteTimeout, def.Web.WriteTimeout);
  EXPECT_EQ(o->Web.MaxConnections, def.Web.MaxConnections);
  EXPECT_EQ(o->Web.ConfigFile, def.Web.ConfigFile);
  EXPECT_EQ(o->PerDatabase.mode, def.PerDatabase.mode);
  EXPECT_EQ(o->PerDatabase.names, def.PerDatabase.names);
  // Checked for emptiness, as are the collector files, because these two hold nothing by default.
  EXPECT_TRUE(o->PerDatabase.exclude.empty());
  EXPECT_TRUE(o->CollectorFiles.empty());
  EXPECT_EQ(o->PerDatabase.limit, def.PerDatabase.limit);
  EXPECT_EQ(o->Statements.enabled, def.Statements.enabled);
  EXPECT_EQ(o->Statements.min_interval, def.Statements.min_interval);
  EXPECT_EQ(o->Statements.top, def.Statements.top);
  EXPECT_EQ(o->Statements.query_text_bytes, def.Statements.query_text_bytes);
  EXPECT_EQ(o->Statements.exclude_own, def.Statements.exclude_own);
  // Comparing the decoded values is not enough: a key missing from the example would decode to its
  // default and pass. So the raw text is searched for the keys too.
  const std::string text =
      rig::ReadFile(std::string(VX_SOURCE_DIR) + "/packaging/velmora-exporter.example.yaml");
  // The leading line break ties each key to the start of a line, and the two blanks to a place
  // inside a mapping. The entries with "# " are keys the example shows commented out: they have to
  // be there for the reader but are not in force, which agrees with the mode and the empty pattern
  // list checked above.
  for (const char* key :
       {"\nscrape_timeout:", "\ndb_max_connections:", "\nexporter_metrics:", "\nextended_areas:",
        "\nweb:", "\n  read_header_timeout:", "\n  idle_timeout:", "\n  write_timeout:",
        "\n  max_connections:", "\n# per_database:", "\n# per_database_exclude:",
        "\nper_database_limit:", "\nstatements:", "\n  enabled:", "\n  top:",
        "\n  query_text_bytes:", "\n  exclude_own:"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace exporter
