/*
 * Runs the activity collector against live PostgreSQL clusters and compares the samples it sends
 * with what psql counts in pg_stat_activity. A test opens a connection, builds the collector from
 * the declared activity area, collects into a VectorSink, and then checks the samples and often
 * the log lines written since a mark. Fixed expectations, such as four active sessions, rest on
 * the sessions of the shared Workload, so a change there changes the numbers here. Odd servers are
 * imitated by views that search_path puts ahead of the system view, and a dead one by a port where
 * no server answers.
 */
#include "areas/pg_stat_activity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using namespace areas1_test;

class ActivityExporterTest : public ::testing::Test {
 protected:
  // Only a reference: the cluster belongs to Workload, so schemas and sessions made through it
  // outlast a single test.
  rig::PgCluster& c = Workload::Get().cluster();

  // The activity SQL as psql sees it, leaving out psql itself and the exporter's connection.
  std::map<std::string, double> Psql(const std::string& key_expr, const std::string& group) {
    return CountsByKey(c.Psql("SELECT " + key_expr +
                              ", count(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() "
                              "AND application_name IS DISTINCT FROM '" +
                              kExporterApp + "' GROUP BY " + group));
  }
};

// The parameter decides three things together: which cluster is used, what is added to the DSN,
// and which rows CountedRows lets into the expected counts.
class ActivityValuesTest : public testing::TestWithParam<Server> {
 protected:
  // The activity SQL as psql sees it, leaving out psql itself and the exporter's connection.
  std::map<std::string, double> Psql(const std::string& key_expr, const std::string& group) {
    // The key is coalesced but the grouping is on the raw column, so NULL forms a group of its own
    // that then gets the fallback name. IS DISTINCT FROM keeps rows whose application_name is
    // NULL; a plain != would yield NULL for them and drop them.
    return CountsByKey(c.Psql("SELECT " + key_expr +
                              ", count(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() "
                              "AND application_name IS DISTINCT FROM '" +
                              kExporterApp + "' AND " + CountedRows(GetParam()) + " GROUP BY " +
                              group));
  }

  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is already valid
  // in this initialiser.
  rig::PgCluster& c = Workload::Get(GetParam().major).cluster();
};

// The samples are taken first and psql is asked afterwards, and the two are compared for equality.
// That works only while the set of sessions and their states hold still in between.
TEST_P(ActivityValuesTest, ValuesMatchTheServerWithoutTheExportersConnection) {
  auto db = OpenExporterDB(c, "postgres", ServerDsnExtra(c, GetParam()));
  ASSERT_TRUE(db);
  VectorSink sink;
  // Marked just before the collection, so the log checks at the end see only what was written from
  // here on.
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);

  // The fallback names must be the ones the collector uses as label values: unknown for a NULL
  // state, database or user, but none for a NULL wait event type.
  auto states = Psql("COALESCE(state, 'unknown')", "state");
  auto dbs = Psql("COALESCE(datname, 'unknown')", "datname");
  auto users = Psql("COALESCE(usename, 'unknown')", "usename");
  auto waits = Psql("COALESCE(wait_event_type, 'none')", "wait_event_type");
  // operator[] inserts a zero entry for a missing key. With only active and idle rows, asking for
  // states["unknown"] would raise the size from 2 to 3, and the log checks below would look for
  // the wrong number.
  const size_t distinct_states = states.size(), distinct_dbs = dbs.size(),
               distinct_users = users.size();  // before lookups add keys
  // Summed from the state groups, so rows with a NULL state are included, and each row counts once
  // because it falls into exactly one group.
  double total = 0;
  for (const auto& [k, n] : states) total += n;

  EXPECT_EQ(Single(sink, "pg_stat_activity_connections_active"), states["active"]);
  EXPECT_EQ(states["active"], 4) << "waiter and three sleepers";
  EXPECT_EQ(Single(sink, "pg_stat_activity_connections_idle"), states["idle"]);
  EXPECT_EQ(Single(sink, "pg_stat_activity_connections_idle_in_transaction"), 1);
  EXPECT_EQ(Single(sink, "pg_stat_activity_connections_waiting"), 0)
      << "no server reports a state named waiting";
  // Rows with a NULL state are what this gauge has to show; the key expression above files them
  // under unknown.
  EXPECT_EQ(Single(sink, "pg_stat_activity_connections_other"), states["unknown"]);
  // The two kinds of server count different rows: background processes are part of the figures on
  // a Velmora-like server and are left out on a stock one.
  if (GetParam().velmora_like) {
    EXPECT_GT(states["unknown"], 0) << "background processes have a NULL state";
  } else {
    EXPECT_EQ(states["unknown"], 0) << "background processes are no connections";
    // A second way to the total that does not go through CountedRows. The SQL leaves out psql but
    // not the exporter, whose connection is still open because db is in scope. If the query finds
    // 9 client backends, the total must be 8.
    EXPECT_EQ(total, std::stod(c.Psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type "
                                      "= 'client backend' AND pid != pg_backend_pid()")) -
                         1)
        << "every client session but psql's and the exporter's";
  }
  EXPECT_EQ(Single(sink, "pg_stat_activity_connections_total"), total);
  // The maps are compared whole before dbs["shop"] and waits["Lock"] are looked up below, since a
  // lookup of a missing key would add an entry the sink does not have.
  EXPECT_EQ(SampleMap(sink, "pg_stat_activity_connections_by_database"), dbs);
  EXPECT_EQ(SampleMap(sink, "pg_stat_activity_connections_by_user"), users);
  EXPECT_EQ(SampleMap(sink, "pg_stat_activity_wait_events"), waits);
  EXPECT_EQ(dbs["shop"], 2);
  EXPECT_EQ(waits["Lock"], 1) << "the session waiting for the held lock";
  // Zero needs the workload's queries to be at most five minutes old, so this relies on the test
  // running soon after those sessions start.
  EXPECT_EQ(Single(sink, "pg_stat_activity_long_running_queries"), 0);
  double oldest = Single(sink, "pg_stat_activity_oldest_query_duration_seconds");
  EXPECT_GT(oldest, 0);
  EXPECT_LT(oldest, 600);

  // Sent in the fixed family order; maps in between.
  EXPECT_EQ(areas_test::SentFamilies(sink),
            areas_test::FamilyNames(areas::Declare<areas::kActivityArea>()));

  auto msgs = Messages(mark);
  // Uses the sizes saved before the lookups; a NULL group counts as one of the distinct states.
  EXPECT_TRUE(Contains(msgs, fmt::format("Collected {} connection states", distinct_states)));
  EXPECT_TRUE(Contains(
      msgs, fmt::format("Successfully collected activity stats: total={}, active={}, idle={}, "
                        "databases={}, users={}, long_queries=0",
                        total, states["active"], states["idle"], distinct_dbs, distinct_users)))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  // A step that fails can still leave believable samples behind, so the log is searched as well.
  // The search is case-sensitive, hence both spellings of failed.
  for (const char* bad : {"does not exist", "not supported", "failed", "Failed"}) {
    for (const auto& m : msgs) EXPECT_EQ(m.find(bad), std::string::npos) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, ActivityValuesTest, testing::ValuesIn(StockServers()), ServerName);
// The cluster is the one for major 15 again; the flag changes the DSN addition and the rows
// counted, and selects the other branch of the test.
INSTANTIATE_TEST_SUITE_P(Velmora, ActivityValuesTest, testing::Values(Server{15, true}),
                         ServerName);

// Checks only the description of each family and the two common label values, not the sample
// values, so it needs no psql reading.
TEST_F(ActivityExporterTest, FamiliesHelpTextsAndLabels) {
  auto db = OpenExporterDB(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);
  struct Family {
    // own_label stays empty for a family that has no label beyond the common two.
    std::string name, help, own_label;
  };
  // Names and help texts are written out rather than taken from the declaration, so that an
  // accidental change there makes the test fail.
  const Family want[] = {
      {"pg_stat_activity_connections_active", "Number of active connections from pg_stat_activity",
       ""},
      {"pg_stat_activity_connections_idle", "Number of idle connections from pg_stat_activity", ""},
      {"pg_stat_activity_connections_idle_in_transaction",
       "Number of idle in transaction connections from pg_stat_activity", ""},
      {"pg_stat_activity_connections_waiting",
       "Number of waiting connections from pg_stat_activity", ""},
      {"pg_stat_activity_connections_other",
       "Number of other state connections from pg_stat_activity", ""},
      {"pg_stat_activity_connections_total", "Total number of connections from pg_stat_activity",
       ""},
      {"pg_stat_activity_connections_by_database",
       "Number of connections by database from pg_stat_activity", "database"},
      {"pg_stat_activity_connections_by_user",
       "Number of connections by user from pg_stat_activity", "user"},
      {"pg_stat_activity_wait_events",
       "Number of connections by wait event type from pg_stat_activity", "wait_event_type"},
      {"pg_stat_activity_long_running_queries",
       "Number of long running queries (>5 minutes) from pg_stat_activity", ""},
      {"pg_stat_activity_oldest_query_duration_seconds",
       "Duration of the oldest active query in seconds from pg_stat_activity", ""},
  };
  for (const auto& f : want) {
    auto samples = sink.Named(f.name);
    // Without this an absent family would pass, because the loop over its samples would check
    // nothing.
    ASSERT_FALSE(samples.empty()) << f.name;
    // The order matters: instance, uri, then the family's own label. The checks of label_values[0]
    // and [1] below depend on it.
    std::vector<std::string> labels = {"instance", "uri"};
    if (!f.own_label.empty()) labels.push_back(f.own_label);
    for (const auto* s : samples) {
      EXPECT_EQ(s->desc->help, f.help);
      EXPECT_EQ(s->desc->label_names, labels);
      EXPECT_EQ(s->label_values[0], kInstance);
      EXPECT_EQ(s->label_values[1], kUri);
    }
  }
}

// Views of the test's own in front of the system view (the connection's search_path puts them
// first) show what no real server here shows; they keep backend_type, as the server under them
// is stock PostgreSQL.
class ActivityCompatTest : public ActivityExporterTest {
 protected:
  // Runs once before the first test of the suite, when no fixture object exists yet, so it fetches
  // the cluster itself. The statements can be repeated on a cluster that already has the views.
  static void SetUpTestSuite() {
    auto& c = Workload::Get().cluster();
    // The views name pg_catalog.pg_stat_activity in full so that they read the system view
    // whatever the search_path. act_nowait lacks wait_event_type and act_nouser lacks usename. The
    // grants come last because ON ALL TABLES reaches only relations that already exist.
    c.Psql(
        "CREATE SCHEMA IF NOT EXISTS act_aged;"
        "CREATE OR REPLACE VIEW act_aged.pg_stat_activity AS SELECT pid, datname, usename, "
        "state, wait_event_type, application_name, backend_type, CASE application_name "
        "WHEN 'vx_sleeper' THEN query_start - interval '6 minutes' "
        "WHEN 'vx_edge' THEN now() - interval '5 minutes' "
        "ELSE query_start END AS query_start FROM pg_catalog.pg_stat_activity;"
        "CREATE SCHEMA IF NOT EXISTS act_nowait;"
        "CREATE OR REPLACE VIEW act_nowait.pg_stat_activity AS SELECT pid, datname, usename, "
        "state, application_name, backend_type, query_start FROM pg_catalog.pg_stat_activity;"
        "CREATE SCHEMA IF NOT EXISTS act_nouser;"
        "CREATE OR REPLACE VIEW act_nouser.pg_stat_activity AS SELECT pid, datname, state, "
        "wait_event_type, application_name, backend_type, query_start FROM "
        "pg_catalog.pg_stat_activity;"
        "GRANT USAGE ON SCHEMA act_aged, act_nowait, act_nouser TO PUBLIC;"
        "GRANT SELECT ON ALL TABLES IN SCHEMA act_aged, act_nowait, act_nouser TO PUBLIC");
  }
};

// now() is fixed within a transaction, so the age of vx_edge comes out as exactly 300 seconds. A
// comparison with >= would count it too and give 2 instead of 1.
TEST_F(ActivityCompatTest, LongRunningIsStrictlyOlderThanFiveMinutes) {
  // pg_catalog has to be named after the test's schema: PostgreSQL searches it first when the path
  // does not mention it, and the system view would then win.
  auto db = OpenExporterDB(c, "postgres", " search_path=act_aged,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);
  // vx_sleeper started six minutes ago; vx_edge exactly five minutes before the statement's now().
  EXPECT_EQ(Single(sink, "pg_stat_activity_long_running_queries"), 1);
  // The shift adds 360 seconds to the sleeper's true age, so a sleeper that has run for 20 seconds
  // reports 380. The upper bound leaves ten minutes for the true age.
  double oldest = Single(sink, "pg_stat_activity_oldest_query_duration_seconds");
  EXPECT_GT(oldest, 360);
  EXPECT_LT(oldest, 360 + 600);
}

// A failure of the wait event step alone does not fail the scrape, in contrast to the per-user
// step tested below.
TEST_F(ActivityCompatTest, MissingWaitEventColumnGivesOneNoneSample) {
  auto db = OpenExporterDB(c, "postgres", " search_path=act_nowait,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);
  auto waits = SampleMap(sink, "pg_stat_activity_wait_events");
  // The value is 0, not the number of sessions: the sample keeps the family present without
  // claiming a count.
  EXPECT_EQ(waits, (std::map<std::string, double>{{"none", 0}}));
  // The other families are all there.
  std::set<std::string> names;
  // A set, because a labelled family sends several samples under one name.
  for (const auto& s : sink.samples) names.insert(s.desc->name);
  const auto families = areas_test::FamilyNames(areas::Declare<areas::kActivityArea>());
  EXPECT_EQ(names, std::set<std::string>(families.begin(), families.end()));
  // The system view still lists the column, so the check passes and the query fails.
  auto msgs = Messages(mark);
  EXPECT_EQ(CountPrefix(msgs,
                        "Wait event query failed: pq: column \"wait_event_type\" does not "
                        "exist"),
            1u)
      << fmt::format("{}", fmt::join(msgs, "\n"));
}

// The view lacks usename, so the state and database steps succeed first and their results must
// then be dropped.
TEST_F(ActivityCompatTest, FailedPerUserQueryRemovesTheWholeArea) {
  auto db = OpenExporterDB(c, "postgres", " search_path=act_nouser,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);
  EXPECT_TRUE(sink.samples.empty()) << "not even the state gauges already read";
  auto msgs = Messages(mark);
  // The same error text is expected twice, once from the step that failed and once from the scrape
  // as a whole.
  const std::string err = "pq: column \"usename\" does not exist";
  EXPECT_TRUE(Contains(msgs, "Failed to collect connections by user: " + err))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  EXPECT_TRUE(Contains(msgs, "Failed to scrape pg_stat_activity: " + err));
  EXPECT_EQ(CountPrefix(msgs, "Collecting wait event statistics"), 0u) << "later steps not run";
}

// Two groups of rows end up with the label value unknown, and sending both would give two samples
// with identical labels.
TEST_F(ActivityExporterTest, NullDatabaseAndADatabaseNamedUnknownShareOneSample) {
  // Rows without a database are background processes: counted where every row is, on Velmora.
  auto db = OpenExporterDB(c, "postgres", ServerDsnExtra(c, {15, true}));
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);
  auto by_db = SampleMap(sink, "pg_stat_activity_connections_by_database");  // no duplicates
  ASSERT_EQ(by_db.count("unknown"), 1u);
  // Neither count has to leave out the exporter, whose own connection is to the database postgres.
  double null_db = std::stod(c.Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE datname IS NULL AND pid != pg_backend_pid()"));
  double named =
      std::stod(c.Psql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'unknown' AND pid != "
                       "pg_backend_pid()"));
  // One session sits in a database really called unknown. With five rows lacking a database, the
  // sample may be 5 or 1, but not their sum of 6.
  EXPECT_EQ(named, 1);
  // Whichever row came later replaced the other.
  EXPECT_TRUE(by_db["unknown"] == null_db || by_db["unknown"] == named) << by_db["unknown"];
}

// A plain TEST, so it does not need the workload's cluster.
TEST(ActivityExporterDownTest, UnreachableInstanceSendsNothing) {
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                             " user=postgres dbname=postgres sslmode=disable");
  // Opening succeeds although no server answers; the failure shows only once the collector runs
  // its first query.
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kActivityArea>().New({db, kInstance, kUri})->Collect(sink);
  EXPECT_TRUE(sink.samples.empty());
  auto msgs = Messages(mark);
  // Only the prefix is compared, as the rest of the line is the connection error. The state query
  // comes first, so its failure ends the scrape before the database step.
  EXPECT_EQ(CountPrefix(msgs, "Failed to collect connections by state: "), 1u);
  EXPECT_EQ(CountPrefix(msgs, "Failed to scrape pg_stat_activity: "), 1u);
  EXPECT_EQ(CountPrefix(msgs, "Collecting connections by database"), 0u);
}

}  // namespace
}  // namespace metrics
