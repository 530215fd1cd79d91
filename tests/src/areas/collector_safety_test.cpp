// A user's collector cannot change the server, and what goes wrong in it stays inside it: on every
// major the server refuses several statements in one and every write in the collector's
// read-only transaction, the data is unchanged and the pool's connection is kept, usable and out
// of any transaction; a collector past its timeout, cut by the scrape's deadline or over its
// max_series costs only its own samples; and one kept for its min_interval runs once in 30
// scrapes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "src/areas/collector_support.h"

namespace collector_test {
namespace {

// What psql sees of the table and the sequence the statements try to change.
std::string Data(rig::PgCluster& c) {
  return c.Psql(
      "SELECT (SELECT count(*) || ':' || sum(x) FROM vx_t), (SELECT last_value || ':' || "
      "is_called FROM vx_seq)");
}

void MakeData(rig::PgCluster& c) {
  c.Psql(
      "DROP TABLE IF EXISTS vx_t; DROP SEQUENCE IF EXISTS vx_seq; "
      "CREATE TABLE vx_t (x int); INSERT INTO vx_t VALUES (1), (2), (3); CREATE SEQUENCE vx_seq;"
      "CREATE OR REPLACE FUNCTION vx_write() RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN INSERT INTO vx_t VALUES (100); RETURN 1; END$$;"
      "CREATE OR REPLACE FUNCTION vx_write_rw() RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN PERFORM set_config('transaction_read_only', 'off', true); "
      "INSERT INTO vx_t VALUES (200); RETURN 1; END$$;");
}

int64_t Pid(velmora::DB& db) {
  int64_t pid = 0;
  auto st = db.QueryRow("SELECT pg_backend_pid()", {}, &pid);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return pid;
}

// Whether the next statement on the pool finds a transaction open: outside one, each statement
// is its own transaction, started with it, with no transaction id yet.
bool InTransaction(velmora::DB& db) {
  bool own = false, no_xid = false;
  auto st = db.QueryRow("SELECT now() = statement_timestamp(), txid_current_if_assigned() IS NULL",
                        {}, &own, &no_xid);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return !own || !no_xid;
}

class CollectorSafety : public testing::TestWithParam<int> {};

TEST_P(CollectorSafety, WritesAreRefusedAndTheConnectionComesBackClean) {
  rig::PgCluster& c = areas_test::Cluster(GetParam());
  MakeData(c);
  const std::string data = Data(c);
  ASSERT_EQ(data, "3:6|1:false");
  const struct Case {
    const char* name;
    std::string sql;
    bool delivers;  // the one statement that is allowed
  } cases[] = {
      {"reading", "SELECT count(*) AS v FROM vx_t", true},
      {"a select then a delete", "SELECT 1 AS v; DELETE FROM vx_t", false},
      {"a delete then a select", "DELETE FROM vx_t; SELECT 1 AS v", false},
      // Run as one text of several, the delete would find the read-only transaction ended.
      {"a commit then a delete", "SELECT 1 AS v; COMMIT; DELETE FROM vx_t", false},
      {"a function that inserts", "SELECT vx_write() AS v", false},
      {"a function that turns read-write first", "SELECT vx_write_rw() AS v", false},
      {"a delete in a WITH", "WITH d AS (DELETE FROM vx_t RETURNING x) SELECT count(*) AS v FROM d",
       false},
      {"a delete returning rows", "DELETE FROM vx_t RETURNING x AS v", false},
      {"a sequence advanced", "SELECT nextval('vx_seq') AS v", false},
      {"rows locked", "SELECT x AS v FROM vx_t FOR UPDATE", false},
      // Rows sent before the error are no result: nothing of it goes out.
      {"an error after some rows", "SELECT 1 / (x - 3) AS v FROM generate_series(1, 5) AS g(x)",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Declared d;
    d.Add(MakeCollector("vx_safety", k.sql, {Gauge("v", "vx_safety_v")}));
    auto db = areas_test::Open(Dsn(c));
    // One connection: the statements after the scrape run on the one the collector used.
    db->SetMaxOpenConns(1);
    const int64_t pid = Pid(*db);
    auto exp = NewExporter(db, d);
    auto sink = Scrape(*exp);
    EXPECT_EQ(sink->Find("pg_up", {})->value, 1);
    EXPECT_EQ(Health(*sink, kSuccess, "vx_safety"), k.delivers ? 1 : 0);
    if (k.delivers) {
      EXPECT_EQ(SamplesOf(*sink, "vx_"), (std::vector<Got>{{"vx_safety_v", {}, "3"}}));
    } else {
      EXPECT_EQ(SamplesOf(*sink, "vx_"), std::vector<Got>{});
    }
    EXPECT_EQ(Data(c), data) << "the collector changed the data";
    EXPECT_EQ(c.Psql(NoneInTransaction()), "t");
    EXPECT_EQ(Pid(*db), pid) << "the connection was not kept";
    EXPECT_FALSE(InTransaction(*db));
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, CollectorSafety, testing::ValuesIn(rig::Majors()), MajorName);

// The areas of the exporter on its own, and their families, on `c`.
struct Baseline {
  std::set<std::string> families;
  std::vector<std::string> areas;
};

Baseline BuiltIn(rig::PgCluster& c) {
  Declared none;
  auto exp = NewExporter(areas_test::Open(Dsn(c)), none);
  auto sink = Scrape(*exp);
  Baseline b;
  b.families = FamiliesOf(*sink);
  for (const auto* s : sink->Named(kSuccess)) {
    EXPECT_EQ(s->value, 1) << s->label_values[2];
    b.areas.push_back(s->label_values[2]);
  }
  return b;
}

UserCollector Sleeping(const std::string& name, std::chrono::nanoseconds timeout) {
  UserCollector s = MakeCollector(name, "SELECT 1 AS v FROM pg_sleep(60) /* " + name + " */",
                                  {Gauge("v", name + "_v")});
  s.timeout = timeout;
  return s;
}

TEST(CollectorFaults, ATimeoutOrTooManySeriesCostTheCollectorsOwnSamplesOnly) {
  rig::PgCluster& c = areas_test::Cluster();
  const Baseline base = BuiltIn(c);
  ASSERT_FALSE(base.areas.empty());
  Declared d;
  d.Add(Sleeping("vx_sleepy", 500ms));
  UserCollector wide =
      MakeCollector("vx_wide", "SELECT g::text AS l, g AS v FROM generate_series(1, 10) g",
                    {Label("l"), Gauge("v", "vx_wide_v")});
  wide.max_series = 5;
  d.Add(std::move(wide));
  d.Add(MakeCollector("vx_after", "SELECT 2 AS v", {Gauge("v", "vx_after_v")}));
  auto db = areas_test::Open(Dsn(c));
  auto exp = NewExporter(db, d);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("scrape " + std::to_string(i));
    const auto t0 = std::chrono::steady_clock::now();
    auto sink = Scrape(*exp);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s)
        << "the sleeping statement was waited for";
    EXPECT_FALSE(sink->deadline().Expired());
    const auto families = FamiliesOf(*sink);
    for (const auto& f : base.families) EXPECT_EQ(families.count(f), 1u) << f;
    for (const auto& area : base.areas) EXPECT_EQ(Health(*sink, kSuccess, area), 1) << area;
    EXPECT_EQ(Health(*sink, kSuccess, "vx_sleepy"), 0);
    EXPECT_EQ(Health(*sink, kSuccess, "vx_wide"), 0);
    EXPECT_EQ(Health(*sink, kSuccess, "vx_after"), 1);
    EXPECT_EQ(SamplesOf(*sink, "vx_"), (std::vector<Got>{{"vx_after_v", {}, "2"}}));
    // The sleeping statement was cancelled on the server, its transaction with it.
    EXPECT_TRUE(c.WaitForStatistics(
        "SELECT count(*) = 0 FROM pg_stat_activity WHERE query LIKE '%/* vx_sleepy */%' AND pid "
        "<> pg_backend_pid()",
        "postgres", 20s));
    EXPECT_TRUE(c.WaitForStatistics(NoneInTransaction(), "postgres", 20s));
    EXPECT_FALSE(InTransaction(*db));
  }
}

TEST(CollectorFaults, ACollectorCutByTheScrapesDeadlineIsNamedAsCut) {
  rig::PgCluster& c = areas_test::Cluster();
  Declared d;
  d.Add(Sleeping("vx_cut", 0ns));
  d.Add(MakeCollector("vx_late", "SELECT 2 AS v", {Gauge("v", "vx_late_v")}));
  auto exp = NewExporter(areas_test::Open(Dsn(c)), d);
  const size_t mark = LogCapture::Get().Mark();
  auto sink = Scrape(*exp, 8s);
  EXPECT_EQ(Health(*sink, kSuccess, "vx_cut"), 0);
  EXPECT_EQ(Health(*sink, kSuccess, "vx_late"), 0);
  EXPECT_EQ(SamplesOf(*sink, "vx_"), std::vector<Got>{});
  const auto lines = LogCapture::Get().Lines(mark, "cut short by the scrape deadline");
  ASSERT_EQ(lines.size(), 1u) << LogCapture::Get().Since(mark);
  EXPECT_NE(lines[0].find("areas cut: vx_cut; areas skipped: vx_late"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(c.WaitForStatistics(
      "SELECT count(*) = 0 FROM pg_stat_activity WHERE query LIKE '%/* vx_cut */%' AND pid "
      "<> pg_backend_pid()",
      "postgres", 20s));
  EXPECT_TRUE(c.WaitForStatistics(NoneInTransaction(), "postgres", 20s));
}

TEST(CollectorFaults, AResultKeptForItsMinIntervalIsReadOnceIn30Scrapes) {
  rig::PgCluster& c = LoggedCluster(15);
  UserCollector kept =
      MakeCollector("vx_kept", "SELECT 5 AS v /* vx_kept_statement */", {Gauge("v", "vx_kept_v")});
  kept.min_interval = 1min;
  Declared d;
  d.Add(std::move(kept));
  d.Add(MakeCollector("vx_every", "SELECT 6 AS v /* vx_every_statement */",
                      {Gauge("v", "vx_every_v")}));
  auto exp = NewExporter(areas_test::Open(Dsn(c)), d);
  StatementLog log(c);
  for (int i = 0; i < 30; ++i) {
    auto sink = Scrape(*exp);
    EXPECT_EQ(SamplesOf(*sink, "vx_"),
              (std::vector<Got>{{"vx_every_v", {}, "6"}, {"vx_kept_v", {}, "5"}}))
        << "scrape " << i;
    EXPECT_EQ(Health(*sink, kSuccess, "vx_kept"), 1) << "scrape " << i;
    EXPECT_EQ(Health(*sink, kDropped, "vx_kept"), 0) << "scrape " << i;
  }
  ASSERT_TRUE(log.Settle());
  EXPECT_EQ(log.Logged("vx_kept_statement"), 1u);
  EXPECT_EQ(log.Logged("vx_every_statement"), 30u);
}

}  // namespace
}  // namespace collector_test
