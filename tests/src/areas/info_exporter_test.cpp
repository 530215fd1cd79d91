/*
 * Runs the info area's exporter and compares its gauges, descriptors and log lines with what the
 * server itself reports. Each test opens a database handle, builds an exporter from the area's
 * declaration, collects once into a VectorSink and reads the samples back. The value test takes
 * most of its expected numbers through psql after the collection, so it relies on the workload's
 * sessions keeping their states in between. The last test collects from a port with no server,
 * where a single pg_up of 0 and the failure messages are expected.
 */
#include "areas/info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "areas/info.h"
#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using namespace areas1_test;

class InfoExporterTest : public ::testing::Test {
 protected:
  rig::PgCluster& c = Workload::Get().cluster();
};

class InfoValuesTest : public testing::TestWithParam<Server> {
 protected:
  // Only the major picks the cluster; what sets a velmora_like server apart comes through the
  // connection string and the expected values.
  rig::PgCluster& c = Workload::Get(GetParam().major).cluster();
};

TEST_P(InfoValuesTest, ValuesMatchTheServer) {
  const Server& server = GetParam();
  auto db = OpenExporterDB(c, "postgres", ServerDsnExtra(c, server));
  ASSERT_TRUE(db);
  auto exp = areas::Declare<areas::kInfoArea>().New({db, kInstance, kUri});
  VectorSink sink;
  // Taken before the collection, so that the messages read back later are those logged from here
  // on.
  size_t mark = LogCapture::Get().Mark();
  exp->Collect(sink);

  // Both sides leave out their own connection and the exporter's pooled one.
  const std::string counted = CountedRows(server);
  // IS DISTINCT FROM keeps rows whose application_name is NULL, which != would drop from the
  // counts.
  const std::string others = "pid != pg_backend_pid() AND application_name IS DISTINCT FROM '" +
                             std::string(kExporterApp) + "' AND " + counted;
  double all_but_psql = std::stod(
      c.Psql("SELECT count(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() AND " + counted));
  // Rows without a state are grouped under the key 'null', which the velmora_like branch below
  // reads as waiting.
  auto states =
      CountsByKey(c.Psql("SELECT COALESCE(state, 'null'), count(*) FROM pg_stat_activity WHERE " +
                         others + " GROUP BY 1"));
  const size_t distinct_states = states.size();  // before the lookups below add keys
  double lock_waits = std::stod(
      c.Psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND " + others));
  // Naming pg_catalog after the schema puts the schema first in the lookup of version(); left
  // unnamed, PostgreSQL would search pg_catalog before it.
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
  // The closing dot ends the major number: "15." accepts 15.4 but not 150.1. Searching back from
  // position 0 makes rfind a starts-with test.
  const std::string want_prefix = server.velmora_like ? "3.1." : std::to_string(server.major) + ".";
  EXPECT_EQ(v.begin()->first.rfind(want_prefix, 0), 0u) << v.begin()->first;
  EXPECT_EQ(v.begin()->second, 1);
  // The server's clock moves on between the collection and the psql query, hence the 5 seconds of
  // slack. The check against 0 catches a zero on a server that has been up for less than that.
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
  // The log line counts rows, not gauges. With three distinct states a velmora_like server logs 3,
  // while the others log 4, because lock waiters add a row there.
  size_t state_rows = distinct_states;
  double waiting = 0;
  if (server.velmora_like) {
    waiting = states["null"];
    EXPECT_GT(states["null"], 0) << "background processes have no state: counted as waiting";
  } else {
    // Client sessions only; waiting is waiting for a lock, in a row of its own.
    waiting = lock_waits;
    // A session blocked on a lock still has the state active, so it is counted in
    // pg_backends_active as well.
    EXPECT_EQ(lock_waits, 1) << "the session waiting for the held lock";
    EXPECT_EQ(states.count("null"), 0u) << "background processes are no connections";
    ++state_rows;
  }
  EXPECT_EQ(Single(sink, "pg_backends_waiting"), waiting);

  ASSERT_EQ(sink.samples.size(),
            areas_test::FamilyNames(areas::Declare<areas::kInfoArea>()).size());
  for (const auto& s : sink.samples) {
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
  // The uptime text changes from run to run, so only its prefix is matched, and it has to appear
  // once.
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
  areas::Declare<areas::kInfoArea>().New({db, kInstance, kUri})->Collect(sink);
  struct Family {
    std::string name, help;
    std::vector<std::string> labels;
  };
  // Looked up by name below, so the order here does not matter; the order sent is checked against
  // the declaration.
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
  // Every sample's name is kept, even a repeated one, so a family sent twice breaks the
  // comparison.
  for (const auto& s : sink.samples) sent.push_back(s.desc->name);
  EXPECT_EQ(sent, areas_test::FamilyNames(areas::Declare<areas::kInfoArea>()));
  for (const auto& f : want) {
    auto samples = sink.Named(f.name);
    ASSERT_EQ(samples.size(), 1u) << f.name;
    EXPECT_EQ(samples[0]->desc->help, f.help);
    EXPECT_EQ(samples[0]->desc->label_names, f.labels);
  }
}

TEST(InfoExporterDownTest, UnreachableInstanceSendsOnlyUpZero) {
  // Nothing listens on a fresh free port.
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                             " user=postgres dbname=postgres sslmode=disable");
  // The handle is valid although nothing answers; the failure shows only when the collection
  // pings.
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kInfoArea>().New({db, kInstance, kUri})->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].desc->name, "pg_up");
  EXPECT_EQ(sink.samples[0].value, 0);
  EXPECT_EQ(sink.samples[0].label_values, (std::vector<std::string>{kInstance, kUri}));

  auto msgs = Messages(mark);
  // Exactly one of each is required, since the loop below takes the error text from the ping line.
  ASSERT_EQ(CountPrefix(msgs, "Database ping failed: "), 1u);
  ASSERT_EQ(CountPrefix(msgs, "Failed to scrape Velmora info: "), 1u);
  ASSERT_EQ(CountPrefix(msgs, "Info scrape error: "), 1u);
  EXPECT_EQ(CountPrefix(msgs, "Failed to get version"), 0u) << "nothing else runs";
  // The same error text in all three lines.
  std::string err;
  for (const auto& m : msgs) {
    // 22 is the length of "Database ping failed: ", so err holds just the error text.
    if (m.rfind("Database ping failed: ", 0) == 0) err = m.substr(22);
  }
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(Contains(msgs, "Failed to scrape Velmora info: " + err));
  EXPECT_TRUE(Contains(msgs, "Info scrape error: " + err));
}

}  // namespace
}  // namespace metrics
