/*
 * Checks the text parsers, the elapsed-time helper and the exporter of the info area. The parsers
 * run over tables of inputs and wanted results, with no server. The exporter tests open a database
 * handle, build the exporter through areas::Declare, collect into a VectorSink and compare the
 * samples with fixed texts or with what psql reads from the same server. A log mark taken before
 * Collect limits the message checks to that run. The value checks lean on sessions the shared
 * workload holds open, so those must not change state between the scrape and the psql queries.
 */
#include "areas/info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace areas {
namespace {

using namespace std::chrono;

// The text is cut at single spaces and the second field is returned, even when it is empty; a text
// without a space comes back whole. So " lead" splits into "" and "lead" and gives "lead", while
// "a  b" splits into "a", "" and "b" and gives the empty field.
TEST(ParseVersionTest, TakesTheSecondSingleSpaceField) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"PostgreSQL 15.6 on x86_64-pc-linux-gnu, compiled by gcc", "15.6"},
      {"Velmora 2.1.0", "2.1.0"},
      {"one two three", "two"},
      {"noSpaceAtAll", "noSpaceAtAll"},
      {"", ""},
      {"  leading two spaces", ""},     // fields "", "", "leading", ...
      {"a  b", ""},                     // the field between the two spaces is empty
      {"trailing ", ""},                // fields "trailing", ""
      {"tab\tseparated text", "text"},  // only the space character splits
      {" lead", "lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << '"' << c.text << '"';
}

// The whole text must be an optional sign and decimal digits that fit int64_t. Both limits are
// tested with their neighbours one step outside: 9223372036854775807 parses and
// 9223372036854775808 fails. Blanks at either end, exponents, hex prefixes and a decimal point
// fail too.
TEST(ParseInt64Test, AcceptsOnlyAWholeDecimalInteger) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"100", true, 100},
      {"0", true, 0},
      {"+7", true, 7},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100 ", false, 0},
      {" 100", false, 0},
      {"1e2", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"10.0", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseInt64(c.text);
    EXPECT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// The message quotes the input with its trailing blank, so a stray character stays visible. Bad
// syntax and overflow end differently: a twenty-digit number is well formed but gives "value out
// of range".
TEST(ParseInt64Test, ErrorNamesTheText) {
  auto r = parseInt64("100 ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "converting driver.Value type string (\"100 \") to a int64: invalid syntax");
  r = parseInt64("99999999999999999999");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("value out of range"), std::string::npos);
}

int64_t UnixNanos(sys_time<nanoseconds> t) {
  return t.time_since_epoch().count();
}

// Wanted values are nanoseconds since the Unix epoch with the zone offset taken off: 12:00 at
// +08:00 is 04:00 UTC, and 22:30 at -05:30 is 22:30 + 5:30 = 04:00 UTC on the next day, so both
// share 1740801600 seconds. Before the epoch the fraction still counts forward: 23:59:59.9 is -1 s
// + 0.9 s, which is -100000000 ns.
TEST(ParseRFC3339Test, ReadsTheInstant) {
  struct Case {
    std::string text;
    int64_t unix_nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T04:00:00Z", 1740801600LL * 1000000000},
      {"2025-03-01T12:00:00+08:00", 1740801600LL * 1000000000},
      {"2025-03-01T12:00:00.5+08:00", 1740801600LL * 1000000000 + 500000000},
      {"2025-02-28T22:30:00-05:30", 1740801600LL * 1000000000},
      {"2024-02-29T23:59:59.123456789Z", 1709251199LL * 1000000000 + 123456789},
      // Digits below a nanosecond are dropped.
      {"2024-02-29T23:59:59.1234567891Z", 1709251199LL * 1000000000 + 123456789},
      {"1969-12-31T23:59:59.9Z", -100000000},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.text);
    // A failed parse has to end the test here, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(UnixNanos(*r), c.unix_nanos) << c.text;
  }
}

// A time needs the T separator, Z or an offset with a colon, a four-digit year and fields within
// their ranges; hour 24 and a fraction point without digits are refused. The whole text must be
// used up, so "Zjunk" fails. The error has to quote the refused text.
TEST(ParseRFC3339Test, RefusesOtherForms) {
  const std::string bad[] = {
      "",
      "2025-03-01 04:00:00+00",  // the server's own text form, not RFC 3339
      "2025-03-01T04:00:00",     // no zone
      "2025-03-01T04:00:00+0800",
      "2025-13-01T04:00:00Z",
      "2025-02-29T04:00:00Z",  // not a leap year
      "2025-03-01T24:00:00Z",
      "2025-03-01T04:60:00Z",
      "2025-03-01T04:00:00.Z",
      "2025-03-01T04:00:00Zjunk",
      "25-03-01T04:00:00Z",
      "infinity",
  };
  for (const auto& t : bad) {
    auto r = parseRFC3339(t);
    EXPECT_FALSE(r.ok()) << '"' << t << '"';
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find(t), std::string::npos);
    }
  }
}

// The result is later minus start as a double, so 90 s + 250 ms gives 90.25 and one nanosecond
// gives 1e-9 instead of being rounded away. A negative difference keeps its sign in both parts: -2
// s - 500 ms is -2.5.
TEST(SecondsSinceTest, WholeSecondsPlusFraction) {
  sys_time<nanoseconds> start{seconds{1000}};
  struct Case {
    nanoseconds later;
    double want;
  };
  const Case cases[] = {
      {nanoseconds{0}, 0},
      {seconds{90} + milliseconds{250}, 90.25},
      {nanoseconds{1}, 1e-9},
      {-seconds{2} - milliseconds{500}, -2.5},  // a server clock ahead of ours: no clamping
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(secondsSince(start, start + c.later), c.want);
}

}  // namespace
}  // namespace areas

namespace metrics {
namespace {

using namespace areas1_test;

class InfoExporterTest : public ::testing::Test {
 protected:
  rig::PgCluster& c = Workload::Get().cluster();
};

class InfoValuesTest : public testing::TestWithParam<Server> {
 protected:
  rig::PgCluster& c = Workload::Get(GetParam().major).cluster();
};

// Collects once and then asks psql for the same numbers. The expected values depend on the kind of
// server: velmora_like decides the version prefix and which rows count as waiting.
TEST_P(InfoValuesTest, ValuesMatchTheServer) {
  const Server& server = GetParam();
  auto db = OpenExporterDB(c, "postgres", ServerDsnExtra(c, server));
  ASSERT_TRUE(db);
  auto exp = areas::Declare<areas::kInfoArea>().New({db, kInstance, kUri});
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  exp->Collect(sink);

  // Both sides leave out their own connection and the exporter's pooled one.
  const std::string counted = CountedRows(server);
  // IS DISTINCT FROM treats NULL as a value, so rows without an application name stay in the
  // count; with != the comparison would give NULL and drop them.
  const std::string others = "pid != pg_backend_pid() AND application_name IS DISTINCT FROM '" +
                             std::string(kExporterApp) + "' AND " + counted;
  // Leaves out psql's own backend but not the exporter's pooled connection, unlike the condition
  // built above.
  double all_but_psql = std::stod(
      c.Psql("SELECT count(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() AND " + counted));
  auto states =
      CountsByKey(c.Psql("SELECT COALESCE(state, 'null'), count(*) FROM pg_stat_activity WHERE " +
                         others + " GROUP BY 1"));
  const size_t distinct_states = states.size();  // before the lookups below add keys
  double lock_waits = std::stod(
      c.Psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND " + others));
  // Naming the schema before pg_catalog lets a version() defined there win; with pg_catalog left
  // out of the path, PostgreSQL would search it first.
  std::string version =
      c.Psql(server.velmora_like ? "SET search_path = " + std::string(kVelmoraSchema) +
                                       ", pg_catalog; SELECT version()"
                                 : "SELECT version()");
  double uptime =
      std::stod(c.Psql("SELECT EXTRACT(EPOCH FROM (now() - pg_postmaster_start_time()))"));

  EXPECT_EQ(Single(sink, "pg_up"), 1);
  auto v = SampleMap(sink, "pg_version");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.begin()->first, areas::parseVersion(version));
  const std::string want_prefix = server.velmora_like ? "3.1." : std::to_string(server.major) + ".";
  // rfind with position 0 tests for a prefix. The dot in the prefix matters: for major 15 it is
  // "15.", which a version such as 150.1 would not match.
  EXPECT_EQ(v.begin()->first.rfind(want_prefix, 0), 0u) << v.begin()->first;
  EXPECT_EQ(v.begin()->second, 1);
  // psql reads the uptime a little later than the exporter did, so the two are compared with a
  // tolerance of five seconds.
  EXPECT_NEAR(Single(sink, "pg_uptime_seconds"), uptime, 5);
  EXPECT_GT(Single(sink, "pg_uptime_seconds"), 0);
  EXPECT_EQ(Single(sink, "pg_databases_count"),
            std::stod(c.Psql("SELECT count(*) FROM pg_database WHERE NOT datistemplate")));
  // The exporter's own connection is part of the current count.
  EXPECT_EQ(Single(sink, "pg_connections_current"), all_but_psql);
  EXPECT_EQ(Single(sink, "pg_connections_max"), 100);
  // The exporter was running its own (active) statement.
  EXPECT_EQ(Single(sink, "pg_backends_active"), states["active"] + 1);
  EXPECT_EQ(Single(sink, "pg_backends_idle"), states["idle"]);
  EXPECT_EQ(states["idle in transaction"], 1) << "counted in no backend gauge";
  // Counts the state rows the exporter reports in its log line below. With active, idle and idle
  // in transaction there are 3 distinct states; on a server that is not velmora_like the lock-wait
  // row makes 4.
  size_t state_rows = distinct_states;
  double waiting = 0;
  if (server.velmora_like) {
    waiting = states["null"];
    EXPECT_GT(states["null"], 0) << "background processes have no state: counted as waiting";
  } else {
    // Client sessions only; waiting is waiting for a lock, in a row of its own.
    waiting = lock_waits;
    EXPECT_EQ(lock_waits, 1) << "the session waiting for the held lock";
    EXPECT_EQ(states.count("null"), 0u) << "background processes are no connections";
    ++state_rows;
  }
  EXPECT_EQ(Single(sink, "pg_backends_waiting"), waiting);

  ASSERT_EQ(sink.samples.size(),
            areas_test::FamilyNames(areas::Declare<areas::kInfoArea>()).size());
  for (const auto& s : sink.samples) {
    // At least two, not exactly two: pg_version carries the version as a third label.
    ASSERT_GE(s.label_values.size(), 2u);
    EXPECT_EQ(s.label_values[0], kInstance);
    EXPECT_EQ(s.label_values[1], kUri);
  }

  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, "Starting Velmora info collection"));
  EXPECT_TRUE(Contains(msgs, "Database is up and responsive"));
  EXPECT_TRUE(Contains(msgs, "Database version: " + v.begin()->first));
  EXPECT_TRUE(Contains(msgs, "Max connections: 100"));
  EXPECT_TRUE(Contains(
      msgs, fmt::format("Backend states collected: {} states (active={}, idle={}, waiting={})",
                        state_rows,  // the workload has active sessions too
                        states["active"] + 1, states["idle"], waiting)))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  EXPECT_EQ(CountPrefix(msgs, "Database uptime: "), 1u);
  EXPECT_TRUE(Contains(
      msgs, fmt::format("Successfully collected Velmora info: version={}, up=true, databases={}, "
                        "current/max_conn={}/100",
                        v.begin()->first, Single(sink, "pg_databases_count"), all_but_psql)));
  for (const char* bad : {"does not exist", "not supported", "Failed"}) {
    for (const auto& m : msgs) EXPECT_EQ(m.find(bad), std::string::npos) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, InfoValuesTest, testing::ValuesIn(StockServers()), ServerName);
INSTANTIATE_TEST_SUITE_P(Velmora, InfoValuesTest, testing::Values(Server{15, true}), ServerName);

TEST_F(InfoExporterTest, FamiliesHelpTextsAndLabels) {
  auto db = OpenExporterDB(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  // The exporter handle is a temporary that ends with this statement, while the samples' desc
  // pointers are read further down, so the descriptors must stay valid without it.
  areas::Declare<areas::kInfoArea>().New({db, kInstance, kUri})->Collect(sink);
  struct Family {
    std::string name, help;
    std::vector<std::string> labels;
  };
  const Family want[] = {
      {"pg_up", "Whether the Velmora instance is up.", {"instance", "uri"}},
      {"pg_version", "The version of the Velmora instance.", {"instance", "uri", "version"}},
      {"pg_uptime_seconds", "The uptime of the Velmora instance in seconds.", {"instance", "uri"}},
      {"pg_databases_count",
       "The number of databases on this Velmora instance.",
       {"instance", "uri"}},
      {"pg_connections_current", "The current number of active connections.", {"instance", "uri"}},
      {"pg_connections_max", "The maximum number of allowed connections.", {"instance", "uri"}},
      {"pg_backends_active",
       "The number of currently active backends (queries running).",
       {"instance", "uri"}},
      {"pg_backends_idle", "The number of idle backends.", {"instance", "uri"}},
      {"pg_backends_waiting", "The number of backends waiting for locks.", {"instance", "uri"}},
  };
  // One sample of each family, in table order.
  std::vector<std::string> sent;
  for (const auto& s : sink.samples) sent.push_back(s.desc->name);
  EXPECT_EQ(sent, areas_test::FamilyNames(areas::Declare<areas::kInfoArea>()));
  for (const auto& f : want) {
    auto samples = sink.Named(f.name);
    ASSERT_EQ(samples.size(), 1u) << f.name;
    EXPECT_EQ(samples[0]->desc->help, f.help);
    EXPECT_EQ(samples[0]->desc->label_names, f.labels);
  }
}

// Opening the handle succeeds although no server answers; the failure first shows in Collect,
// whose ping fails. The run then ends with pg_up at 0, and no other family is sent with a made-up
// zero.
TEST(InfoExporterDownTest, UnreachableInstanceSendsOnlyUpZero) {
  // Nothing listens on a fresh free port.
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                             " user=postgres dbname=postgres sslmode=disable");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kInfoArea>().New({db, kInstance, kUri})->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].desc->name, "pg_up");
  EXPECT_EQ(sink.samples[0].value, 0);
  EXPECT_EQ(sink.samples[0].label_values, (std::vector<std::string>{kInstance, kUri}));

  auto msgs = Messages(mark);
  ASSERT_EQ(CountPrefix(msgs, "Database ping failed: "), 1u);
  ASSERT_EQ(CountPrefix(msgs, "Failed to scrape Velmora info: "), 1u);
  ASSERT_EQ(CountPrefix(msgs, "Info scrape error: "), 1u);
  EXPECT_EQ(CountPrefix(msgs, "Failed to get version"), 0u) << "nothing else runs";
  // The same error text in all three lines.
  std::string err;
  for (const auto& m : msgs) {
    // 22 is the length of the prefix "Database ping failed: ", so err holds just the error text.
    // The count checked above makes sure that one line matches.
    if (m.rfind("Database ping failed: ", 0) == 0) err = m.substr(22);
  }
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(Contains(msgs, "Failed to scrape Velmora info: " + err));
  EXPECT_TRUE(Contains(msgs, "Info scrape error: " + err));
}

}  // namespace
}  // namespace metrics
