/*
 * Compares the lock exporter's samples with the same statements run through psql, then makes
 * single statements fail to see what is still sent. The failures mostly come from the search path:
 * a schema placed before pg_catalog offers a pg_locks view that lacks one column, so the statement
 * needing that column ends in an error. A failure of the per-type query stops the run, while the
 * per-mode and per-state queries cost just what depends on them. The three totals are sent in all
 * the cases tested, as zero where there is no figure.
 */
#include "areas/pg_locks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using namespace areas1_test;

class LocksExporterTest : public ::testing::Test {
 protected:
  rig::PgCluster& c = Workload::Get().cluster();
};

// psql runs after the scrape, so the workload's locks must stay as they are in between. Its one
// waiting session gives the fixed counts of 1 waiting and 2 advisory locks.
TEST_F(LocksExporterTest, ValuesMatchTheSameStatementsThroughPsql) {
  auto db = OpenExporterDB(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kLocksArea>().New({db, kInstance, kUri})->Collect(sink);

  // Each statement sees its own backend's locks; psql running the same text sees the same ones.
  auto by_type = CountsByKey(c.Psql(
      "SELECT COALESCE(locktype, 'unknown') as locktype, COUNT(*) as count FROM pg_locks GROUP "
      "BY locktype"));
  auto by_mode = CountsByKey(c.Psql(
      "SELECT COALESCE(mode, 'unknown') as mode, COUNT(*) as count FROM pg_locks GROUP BY mode"));
  auto by_state = CountsByKey(c.Psql(
      "SELECT CASE WHEN granted THEN 'granted' ELSE 'waiting' END as state, COUNT(*) as count "
      "FROM pg_locks GROUP BY granted"));
  // Rows with a NULL database are left out. Locks on shared objects carry database 0, which
  // matches no pg_database row, so the left join gives them the name 'unknown'. The counts here
  // can therefore add up to less than the total.
  auto by_db = CountsByKey(c.Psql(
      "SELECT COALESCE(d.datname, 'unknown') as database_name, COUNT(*) as count FROM pg_locks "
      "l LEFT JOIN pg_database d ON l.database = d.oid WHERE l.database IS NOT NULL GROUP BY "
      "d.datname"));
  double total = std::stod(c.Psql("SELECT COUNT(*) FROM pg_locks"));

  // Whole maps are compared, so a missing key, an extra key or a wrong count fails. This comes
  // before the by_state lookups with [], which would add an absent key.
  EXPECT_EQ(SampleMap(sink, "pg_locks_by_type"), by_type);
  EXPECT_EQ(SampleMap(sink, "pg_locks_by_mode"), by_mode);
  EXPECT_EQ(SampleMap(sink, "pg_locks_by_state"), by_state);
  EXPECT_EQ(SampleMap(sink, "pg_locks_by_database"), by_db);
  EXPECT_EQ(Single(sink, "pg_locks_waiting_total"), by_state["waiting"]);
  EXPECT_EQ(Single(sink, "pg_locks_granted_total"), by_state["granted"]);
  EXPECT_EQ(Single(sink, "pg_locks_total"), total);
  EXPECT_EQ(by_state["waiting"], 1) << "the session waiting for the held lock";
  EXPECT_EQ(by_type["advisory"], 2) << "one held, one waited for";
  EXPECT_EQ(by_state["waiting"] + by_state["granted"], total);

  // Each family in one run, in table order.
  EXPECT_EQ(areas_test::SentFamilies(sink),
            areas_test::FamilyNames(areas::Declare<areas::kLocksArea>()));

  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, "Successfully collected locks by type"));
  EXPECT_TRUE(Contains(msgs, "Found 1 waiting locks"));
  EXPECT_TRUE(Contains(msgs, fmt::format("Total locks count: {}", total)));
  EXPECT_TRUE(Contains(
      msgs, fmt::format("Successfully collected pg_locks data: {} types, {} modes, 2 states, {} "
                        "databases, {} total locks",
                        by_type.size(), by_mode.size(), by_db.size(), total)));
  EXPECT_TRUE(Contains(msgs, fmt::format("Successfully exported {} pg_locks metrics (total: {} "
                                         "locks, waiting: 1, granted: {})",
                                         sink.samples.size(), total, by_state["granted"])))
      << fmt::format("{}", fmt::join(msgs, "\n"));
}

TEST_F(LocksExporterTest, FamiliesHelpTextsAndLabels) {
  auto db = OpenExporterDB(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kLocksArea>().New({db, kInstance, kUri})->Collect(sink);
  struct Family {
    std::string name, help, own_label;
  };
  const Family want[] = {
      {"pg_locks_by_type", "Number of locks by lock type", "locktype"},
      {"pg_locks_by_mode", "Number of locks by lock mode", "mode"},
      {"pg_locks_by_state", "Number of locks by lock state", "state"},
      {"pg_locks_by_database", "Number of locks by database", "database"},
      {"pg_locks_waiting_total", "Total number of waiting locks", ""},
      {"pg_locks_granted_total", "Total number of granted locks", ""},
      {"pg_locks_total", "Total number of locks", ""},
  };
  for (const auto& f : want) {
    auto samples = sink.Named(f.name);
    // Without this check a family that sent nothing would pass, since the loop below would have no
    // sample to look at.
    ASSERT_FALSE(samples.empty()) << f.name;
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

// Views of the test's own in front of pg_locks make single statements fail.
class LocksCompatTest : public LocksExporterTest {
 protected:
  // Each view leaves out one column: lk_nomode lacks mode, lk_notype lacks locktype and
  // lk_nograntcol lacks granted. The views read pg_catalog.pg_locks by its full name, so they
  // reach the real view whatever the search path. IF NOT EXISTS and OR REPLACE let the setup run
  // again on a cluster that already has them, and the grants to PUBLIC open them to whatever role
  // the exporter connects as.
  static void SetUpTestSuite() {
    Workload::Get().cluster().Psql(
        "CREATE SCHEMA IF NOT EXISTS lk_nomode;"
        "CREATE OR REPLACE VIEW lk_nomode.pg_locks AS SELECT locktype, database, granted FROM "
        "pg_catalog.pg_locks;"
        "CREATE SCHEMA IF NOT EXISTS lk_notype;"
        "CREATE OR REPLACE VIEW lk_notype.pg_locks AS SELECT mode, database, granted FROM "
        "pg_catalog.pg_locks;"
        "CREATE SCHEMA IF NOT EXISTS lk_nograntcol;"
        "CREATE OR REPLACE VIEW lk_nograntcol.pg_locks AS SELECT locktype, mode, database FROM "
        "pg_catalog.pg_locks;"
        "GRANT USAGE ON SCHEMA lk_nomode, lk_notype, lk_nograntcol TO PUBLIC;"
        "GRANT SELECT ON ALL TABLES IN SCHEMA lk_nomode, lk_notype, lk_nograntcol TO PUBLIC");
  }
  std::set<std::string> Families(const VectorSink& sink) {
    std::set<std::string> names;
    for (const auto& s : sink.samples) names.insert(s.desc->name);
    return names;
  }
};

// An error in the per-type statement ends the collection: the per-mode and total steps log no
// start message, and the total stays 0 although the workload holds locks.
TEST_F(LocksCompatTest, FailedPerTypeQuerySendsOnlyTheThreeTotalsAsZero) {
  // pg_catalog has to be named after the schema: if it were left out, PostgreSQL would search it
  // first and the view would never be used.
  auto db = OpenExporterDB(c, "postgres", " search_path=lk_notype,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kLocksArea>().New({db, kInstance, kUri})->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_EQ(Single(sink, "pg_locks_waiting_total"), 0);
  EXPECT_EQ(Single(sink, "pg_locks_granted_total"), 0);
  EXPECT_EQ(Single(sink, "pg_locks_total"), 0);
  auto msgs = Messages(mark);
  const std::string err = "pq: column \"locktype\" does not exist";
  EXPECT_TRUE(Contains(msgs, "Failed to query locks by type: " + err));
  EXPECT_TRUE(Contains(msgs, "Failed to collect locks by type: " + err));
  EXPECT_EQ(CountPrefix(msgs, "Collecting locks by mode"), 0u);
  EXPECT_EQ(CountPrefix(msgs, "Collecting total locks count"), 0u);
  EXPECT_TRUE(Contains(msgs,
                       "Successfully collected pg_locks data: 0 types, 0 modes, 0 states, 0 "
                       "databases, 0 total locks"));
}

// A per-mode error is logged and passed over. The waiting count and the total do not depend on
// that query, so both keep their real values.
TEST_F(LocksCompatTest, FailedPerModeQueryLosesOnlyThatFamily) {
  auto db = OpenExporterDB(c, "postgres", " search_path=lk_nomode,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kLocksArea>().New({db, kInstance, kUri})->Collect(sink);
  EXPECT_EQ(Families(sink), (std::set<std::string>{"pg_locks_by_type", "pg_locks_by_state",
                                                   "pg_locks_by_database", "pg_locks_waiting_total",
                                                   "pg_locks_granted_total", "pg_locks_total"}));
  EXPECT_GT(Single(sink, "pg_locks_total"), 0);
  EXPECT_EQ(Single(sink, "pg_locks_waiting_total"), 1);
  EXPECT_TRUE(Contains(Messages(mark),
                       "Failed to query locks by mode: pq: column \"mode\" does not exist"));
}

// Waiting and granted are taken from the per-state rows, so both fall to 0 while the total,
// counted apart, stays above 0. In this case the two do not add up to the total.
TEST_F(LocksCompatTest, FailedPerStateQueryLeavesWaitingAndGrantedAtZero) {
  auto db = OpenExporterDB(c, "postgres", " search_path=lk_nograntcol,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kLocksArea>().New({db, kInstance, kUri})->Collect(sink);
  EXPECT_EQ(Families(sink).count("pg_locks_by_state"), 0u);
  EXPECT_EQ(Single(sink, "pg_locks_waiting_total"), 0);
  EXPECT_EQ(Single(sink, "pg_locks_granted_total"), 0);
  EXPECT_GT(Single(sink, "pg_locks_total"), 0);
  EXPECT_FALSE(sink.Named("pg_locks_by_mode").empty());
}

// The REVOKE changes the cluster for its other users and is not undone here, so this must not run
// on the shared workload's cluster, where other tests could lose pg_locks. A view the role may not
// read is handled like an absent one: the per-type step is not started, and the three totals go
// out as 0 in a fixed order.
TEST(LocksHiddenTest, HiddenViewGivesExactlyTheThreeTotalsAtZero) {
  auto* c = &Spare();
  c->Psql("REVOKE SELECT ON pg_catalog.pg_locks FROM PUBLIC");
  auto db = areas_test::Open(c->Dsn("vx_md5", "md5-secret"));
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kLocksArea>().New({db, kInstance, kUri})->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples[0].desc->name, "pg_locks_waiting_total");
  EXPECT_EQ(sink.samples[1].desc->name, "pg_locks_granted_total");
  EXPECT_EQ(sink.samples[2].desc->name, "pg_locks_total");
  for (const auto& s : sink.samples) {
    EXPECT_EQ(s.value, 0);
    EXPECT_EQ(s.label_values, (std::vector<std::string>{kInstance, kUri}));
  }
  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, "pg_locks table does not exist, returning default values"));
  EXPECT_EQ(CountPrefix(msgs, "Successfully collected pg_locks data"), 0u);
  EXPECT_EQ(CountPrefix(msgs, "Collecting locks by type"), 0u);
  EXPECT_TRUE(Contains(msgs,
                       "Successfully exported 3 pg_locks metrics (total: 0 locks, "
                       "waiting: 0, granted: 0)"));
}

}  // namespace
}  // namespace metrics
