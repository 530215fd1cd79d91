/*
 * Runs the size collector against live PostgreSQL servers and compares its database, table and
 * tablespace samples with sizes queried directly. The tests on the shared workload cluster also
 * pin the order of the samples, the help texts, the labels and the log lines. The others set up
 * their own conditions: names that collide, a failing statement, schemas the monitoring role may
 * not enter, a table dropped in mid-statement and a server that is not there. Where nothing can be
 * read, the two grand totals are still expected, as zeros.
 */
#include "areas/pg_size.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using namespace areas1_test;

class SizeExporterTest : public ::testing::Test {
 protected:
  // Borrowed from the shared workload, not owned. The tests below count on a fixed number of
  // tables and databases, so a test using this fixture must not add or remove any.
  rig::PgCluster& c = Workload::Get().cluster();
};

// The expected sizes are queried after the scrape and compared for equality, so this holds only
// while nothing writes to the cluster in between.
TEST_F(SizeExporterTest, ValuesMatchTheServer) {
  auto db = OpenExporterDB(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink);

  auto dbs = CountsByKey(
      c.Psql("SELECT datname, pg_database_size(datname) FROM pg_database WHERE NOT datistemplate"));
  // Tables are sized by oid, which needs no quoting of names. The relkinds 'r' and 'p' are
  // ordinary and partitioned tables, so views and indexes stay out. The key has the form
  // "schema|table".
  auto tables = CountsByKey(c.Psql(
      "SELECT n.nspname || '|' || c.relname, pg_relation_size(c.oid) FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') AND n.nspname NOT "
      "IN ('information_schema', 'pg_catalog', 'pg_toast') AND n.nspname NOT LIKE 'pg_temp_%'"));
  auto totals = CountsByKey(c.Psql(
      "SELECT n.nspname || '|' || c.relname, pg_total_relation_size(c.oid) FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') AND n.nspname NOT "
      "IN ('information_schema', 'pg_catalog', 'pg_toast') AND n.nspname NOT LIKE 'pg_temp_%'"));
  auto spaces =
      CountsByKey(c.Psql("SELECT spcname, pg_tablespace_size(spcname) FROM pg_tablespace"));

  EXPECT_EQ(SampleMap(sink, "pg_database_size_bytes"), dbs);
  EXPECT_EQ(dbs.count("template0") + dbs.count("template1"), 0u);
  EXPECT_EQ(dbs.size(), 3u);
  double db_sum = 0;
  for (const auto& [k, v] : dbs) db_sum += v;
  // Sizes are whole bytes, which a double holds exactly up to 2^53, so sums can be compared for
  // equality whatever the order of adding.
  EXPECT_EQ(Single(sink, "pg_database_size_total_bytes"), db_sum);

  EXPECT_EQ(SampleMap(sink, "pg_table_size_bytes"), tables);
  EXPECT_EQ(SampleMap(sink, "pg_table_total_size_bytes"), totals);
  // The table whose name needs quoting is read with the names as they are.
  ASSERT_EQ(tables.count("Sales|Orders"), 1u);
  EXPECT_GT(tables["Sales|Orders"], 0);
  EXPECT_GT(totals["Sales|Orders"], tables["Sales|Orders"]) << "primary key index and toast";
  // In LIKE an underscore stands for any one character. 'pg_temp_%' therefore also matches
  // "pgxtempx1", with x in place of both underscores and % taking the 1, and the schema is left
  // out although it is not a temporary one.
  EXPECT_EQ(tables.count("pgxtempx1|hidden"), 0u) << "underscores of the pattern match any one";
  EXPECT_EQ(tables.count("public|not_a_table"), 0u);
  EXPECT_EQ(tables.size(), 14u);
  double total_sum = 0;
  for (const auto& [k, v] : totals) total_sum += v;
  EXPECT_EQ(Single(sink, "pg_table_size_total_bytes"), total_sum)
      << "the sum of the totals with indexes";

  EXPECT_EQ(SampleMap(sink, "pg_tablespace_size_bytes"), spaces);
  EXPECT_EQ(spaces.size(), 2u);

  // Order: databases, their sum, each table's two samples side by side, the sum, tablespaces.
  std::vector<std::string> seen;
  // Neighbouring samples of one family fold into a single entry, so the three databases give one.
  // The two table families alternate and never fold.
  for (const auto& s : sink.samples) {
    if (seen.empty() || seen.back() != s.desc->name) seen.push_back(s.desc->name);
  }
  std::vector<std::string> want = {"pg_database_size_bytes", "pg_database_size_total_bytes"};
  // 14 tables add 28 entries here, which makes 32 with the four families that appear once.
  for (size_t i = 0; i < tables.size(); ++i) {
    want.push_back("pg_table_size_bytes");
    want.push_back("pg_table_total_size_bytes");
  }
  want.push_back("pg_table_size_total_bytes");
  want.push_back("pg_tablespace_size_bytes");
  EXPECT_EQ(seen, want);

  auto msgs = Messages(mark);
  EXPECT_EQ(CountPrefix(msgs, "Table "), 10u) << "per-table lines stop after ten";
  EXPECT_TRUE(Contains(msgs, fmt::format("Collected 14 table sizes, total: {} bytes", total_sum)));
  EXPECT_EQ(CountPrefix(msgs, "Database "), 3u);
  EXPECT_EQ(CountPrefix(msgs, "Tablespace "), 2u);
  EXPECT_TRUE(Contains(msgs, fmt::format("Successfully collected pg_size_stats: 3 databases, 14 "
                                         "tables, 2 tablespaces, total DB size: {} bytes",
                                         db_sum)));
  // The summary line counts in units of 1048576 bytes and the integer division drops the rest:
  // 3145727 bytes would be logged as 2 MB.
  const int64_t mb = 1048576;
  // The number of metrics is 3 databases + 1 sum + 14 * 2 table samples + 1 sum + 2 tablespaces =
  // 35.
  EXPECT_TRUE(Contains(msgs, fmt::format("Successfully exported {} size metrics (3 databases: {} "
                                         "MB, 14 tables: {} MB, 2 tablespaces)",
                                         sink.samples.size(), static_cast<int64_t>(db_sum) / mb,
                                         static_cast<int64_t>(total_sum) / mb)))
      << fmt::format("{}", fmt::join(msgs, "\n"));
}

TEST_F(SizeExporterTest, FamiliesHelpTextsAndLabels) {
  auto db = OpenExporterDB(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink);
  struct Family {
    std::string name, help;
    std::vector<std::string> labels;
  };
  const Family want[] = {
      {"pg_database_size_bytes", "Size of database in bytes", {"instance", "uri", "database"}},
      {"pg_database_size_total_bytes", "Total size of all databases in bytes", {"instance", "uri"}},
      {"pg_table_size_bytes",
       "Size of table in bytes (excluding indexes)",
       {"instance", "uri", "schema", "table"}},
      {"pg_table_total_size_bytes",
       "Total size of table in bytes (including indexes)",
       {"instance", "uri", "schema", "table"}},
      {"pg_table_size_total_bytes", "Total size of all tables in bytes", {"instance", "uri"}},
      {"pg_tablespace_size_bytes",
       "Size of tablespace in bytes",
       {"instance", "uri", "tablespace"}},
  };
  for (const auto& f : want) {
    auto samples = sink.Named(f.name);
    // A family without samples has to fail here, as the loop below would have nothing to compare.
    ASSERT_FALSE(samples.empty()) << f.name;
    for (const auto* s : samples) {
      EXPECT_EQ(s->desc->help, f.help);
      EXPECT_EQ(s->desc->label_names, f.labels);
      EXPECT_EQ(s->label_values[0], kInstance);
      EXPECT_EQ(s->label_values[1], kUri);
    }
  }
}

// Joined with a dot, schema "a.b" with table "c" and schema "a" with table "b.c" both read a.b.c.
// Only one of them keeps its own samples, while the grand total includes both. The exact count of
// 1 below needs a database with no other user tables.
TEST(SizeExporterOwnClusterTest, TablesSharingAKeyKeepTheLaterRowButCountBoth) {
  auto* c = &Spare();
  c->Psql(
      "CREATE SCHEMA \"a.b\"; CREATE SCHEMA a;"
      "CREATE TABLE \"a.b\".c(v text); CREATE TABLE a.\"b.c\"(v text);"
      "INSERT INTO \"a.b\".c SELECT repeat('y', 100) FROM generate_series(1, 500);");
  auto db = areas_test::Open(c->Dsn("postgres"));
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink);
  auto tables = SampleMap(sink, "pg_table_size_bytes");  // no duplicate samples
  ASSERT_EQ(tables.size(), 1u);
  // Either name passes, so the test does not depend on the order in which the server returns the
  // two rows.
  EXPECT_TRUE(tables.count("a.b|c") || tables.count("a|b.c"));
  // The table without rows still adds to this sum: its text column gives it a toast table, whose
  // index takes up a page even when empty. A total that missed either table would therefore
  // differ.
  double both = std::stod(
      c->Psql("SELECT pg_total_relation_size('\"a.b\".c') + pg_total_relation_size('a.\"b.c\"')"));
  EXPECT_EQ(Single(sink, "pg_table_size_total_bytes"), both);
}

TEST(SizeExporterOwnClusterTest, FailingDatabaseStatementLeavesOnlyTheTwoSumsAtZero) {
  auto* c = &Spare();
  // A pg_database of the test's own, without the column the statement filters on.
  c->Psql(
      "CREATE SCHEMA nodb; CREATE VIEW nodb.pg_database AS SELECT oid, datname FROM "
      "pg_catalog.pg_database; GRANT USAGE ON SCHEMA nodb TO PUBLIC; GRANT SELECT ON "
      "nodb.pg_database TO PUBLIC");
  // Naming pg_catalog second lets the test's pg_database be found first; left out, it would be
  // searched ahead of nodb.
  auto db = areas_test::Open(c->Dsn("vx_md5", "md5-secret") + " search_path=nodb,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink);
  // Checked before indexing, and exact: no sample of a single database, table or tablespace may be
  // sent.
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[0].desc->name, "pg_database_size_total_bytes");
  EXPECT_EQ(sink.samples[1].desc->name, "pg_table_size_total_bytes");
  EXPECT_EQ(sink.samples[0].value, 0);
  EXPECT_EQ(sink.samples[1].value, 0);
  auto msgs = Messages(mark);
  const std::string err = "pq: column \"datistemplate\" does not exist";
  EXPECT_TRUE(Contains(msgs, "Failed to query database sizes: " + err))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  // The same server error is logged twice, once for the query and once for the collecting step.
  EXPECT_TRUE(Contains(msgs, "Failed to collect database sizes: " + err));
  // The missing start lines show that a failed database statement keeps the table and tablespace
  // steps from running at all. The closing summaries are logged all the same, with zeros.
  EXPECT_EQ(CountPrefix(msgs, "Collecting table sizes"), 0u);
  EXPECT_EQ(CountPrefix(msgs, "Collecting tablespace sizes"), 0u);
  EXPECT_TRUE(Contains(msgs,
                       "Successfully collected pg_size_stats: 0 databases, 0 tables, 0 "
                       "tablespaces, total DB size: 0 bytes"));
  EXPECT_TRUE(Contains(msgs,
                       "Successfully exported 2 size metrics (0 databases: 0 MB, 0 tables: 0 MB, 0 "
                       "tablespaces)"));
}

// Unlike a statement that is refused outright, an error that arrives among the rows ends only the
// reading of databases, and the steps after it go on.
TEST(SizeExporterOwnClusterTest, ErrorAfterSomeRowsKeepsTheRowsReadBeforeIt) {
  auto* c = &Spare();
  // Without CONNECT on a database an ordinary role may not size it; the server reports that at
  // its row, after the rows before it were sent.
  c->Psql("CREATE DATABASE locked");
  // PostgreSQL grants CONNECT on a new database to PUBLIC, so an ordinary role loses it through
  // this revoke.
  c->Psql("REVOKE CONNECT ON DATABASE locked FROM PUBLIC");
  auto db = areas_test::Open(c->Dsn("vx_md5", "md5-secret"));
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink);
  auto dbs = SampleMap(sink, "pg_database_size_bytes");
  EXPECT_EQ(dbs.count("locked"), 0u);
  ASSERT_EQ(dbs.count("postgres"), 1u);
  // The sum covers just the rows that were kept. Being equal to the size of postgres alone, it
  // also shows that no other database was counted.
  EXPECT_EQ(Single(sink, "pg_database_size_total_bytes"), dbs["postgres"]);
  // The later steps still ran.
  EXPECT_EQ(SampleMap(sink, "pg_tablespace_size_bytes").count("pg_default"), 1u);
}

// A cluster where the monitoring role (pg_monitor only) may not use most schemas: private ones
// sort before and after those it may use. Autovacuum is off so that sizes hold still.
rig::PgCluster& PrivateSchemas() {
  // Started once and shared by the tests that call this function. One of them adds a schema of its
  // own, so expected sizes are read from the server each time.
  static std::unique_ptr<rig::PgCluster> cluster = [] {
    rig::PgOptions o;
    o.conf = {"autovacuum = off"};
    auto c = rig::PgCluster::Start(o);
    if (!c) std::abort();
    // The names hold spaces, dots, quotes, capitals and non-ASCII letters, so unquoted use of one
    // would fail or hit another table. A doubled quote inside an identifier stands for one: the
    // table is called it's "quoted". The partitioned table stores nothing itself; of its ids 0 to
    // 2999, the first 1000 go to "events 1" and the other 2000 to "events 2".
    c->Psql(
        "CREATE SCHEMA \"App Ledger\"; CREATE SCHEMA \"Mid Open\"; CREATE SCHEMA \"zz.vault\"; "
        "CREATE SCHEMA \"Ärchiv\";"
        "REVOKE ALL ON SCHEMA \"App Ledger\", \"zz.vault\", \"Ärchiv\" FROM PUBLIC;"
        "GRANT USAGE ON SCHEMA \"Mid Open\" TO PUBLIC;"
        "CREATE TABLE \"App Ledger\".\"Orders\"(id int PRIMARY KEY, note text);"
        "INSERT INTO \"App Ledger\".\"Orders\" SELECT g, repeat('n', 300) FROM "
        "generate_series(1, 2000) g;"
        "CREATE TABLE \"App Ledger\".\"line items\"(id int, qty int);"
        "CREATE INDEX ON \"App Ledger\".\"line items\"(qty);"
        "INSERT INTO \"App Ledger\".\"line items\" SELECT g, g % 7 FROM generate_series(1, 500) g;"
        "CREATE TABLE \"Mid Open\".\"Plain.Table\"(v text);"
        "INSERT INTO \"Mid Open\".\"Plain.Table\" SELECT 'v' || g FROM generate_series(1, 100) g;"
        "CREATE TABLE public.\"it's \"\"quoted\"\"\"(id int);"
        "INSERT INTO public.\"it's \"\"quoted\"\"\" SELECT generate_series(1, 50);"
        "CREATE TABLE \"zz.vault\".events(id int, at date) PARTITION BY RANGE (id);"
        "CREATE TABLE \"zz.vault\".\"events 1\" PARTITION OF \"zz.vault\".events FOR VALUES FROM "
        "(0) TO (1000);"
        "CREATE TABLE \"zz.vault\".\"events 2\" PARTITION OF \"zz.vault\".events FOR VALUES FROM "
        "(1000) TO (5000);"
        "CREATE INDEX ON \"zz.vault\".events(at);"
        "INSERT INTO \"zz.vault\".events SELECT g, date '2024-01-01' + g FROM "
        "generate_series(0, 2999) g;"
        "CREATE TABLE \"Ärchiv\".\"Größe\"(id int PRIMARY KEY, \"Wert\" text);"
        "INSERT INTO \"Ärchiv\".\"Größe\" SELECT g, 'w' FROM generate_series(1, 300) g;"
        "CREATE TABLE \"Ärchiv\".leer(id int);");
    return c;
  }();
  return *cluster;
}

// The application name is what lets the test with the dropped table find this connection in
// pg_stat_activity.
std::shared_ptr<velmora::DB> OpenMonitorDB(const rig::PgCluster& c) {
  return areas_test::Open(c.Dsn("vx_monitor", "mon-secret") + " application_name=" + kExporterApp);
}

// What a superuser reads for the tables pg_tables lists, keyed "schema|table": the view itself
// and sizing by name, so that neither shares anything with the statement under test.
std::map<std::string, double> ServerSizes(rig::PgCluster& c, const std::string& fn) {
  return CountsByKey(c.Psql("SELECT schemaname, tablename, " + fn +
                            "(format('%I.%I', schemaname, tablename)) FROM pg_tables WHERE "
                            "schemaname NOT IN ('information_schema', 'pg_catalog', 'pg_toast') "
                            "AND schemaname NOT LIKE 'pg_temp_%'"));
}

// The message a statement ends with, read to its last row; empty when it succeeds.
std::string StatementError(velmora::DB& db, std::string_view sql) {
  auto rows = db.Query(sql);
  if (!rows.ok()) return rows.error().message;
  // The server may fail after sending some rows, and Next() then ends the loop just as it does
  // after the last row. Only Err() tells the two apart.
  while (rows->Next()) {
  }
  auto st = rows->Err();
  return st.ok() ? "" : st.error().message;
}

TEST(SizeExporterMonitorTest, SchemasTheRoleMayNotUseHideNoTable) {
  auto& c = PrivateSchemas();
  auto db = OpenMonitorDB(c);
  ASSERT_TRUE(db);

  // Sizing by name needs USAGE on the schema: this is how tables were sized before.
  const std::string by_name =
      "SELECT schemaname, tablename, "
      "pg_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename)) as size, "
      "pg_total_relation_size(quote_ident(schemaname)||'.'||quote_ident(tablename)) as "
      "total_size FROM pg_tables WHERE schemaname NOT IN ('information_schema', 'pg_catalog', "
      "'pg_toast') AND schemaname NOT LIKE 'pg_temp_%'";
  // Proves that the role really is shut out of a schema. Without that, the checks below would pass
  // without showing anything about private schemas.
  EXPECT_NE(StatementError(*db, by_name).find("permission denied for schema"), std::string::npos);

  // Bounds the scrape to 60 seconds and gives a handle whose outcome can be inspected afterwards.
  auto run = db->WithDeadline(base::Deadline::After(std::chrono::seconds(60)));
  VectorSink sink;
  const size_t mark = LogCapture::Get().Mark();
  EXPECT_TRUE(areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink, *run));
  EXPECT_FALSE(run->outcome().stream_broken);
  const auto sizes = ServerSizes(c, "pg_relation_size");
  const auto totals = ServerSizes(c, "pg_total_relation_size");

  // Checks the expected side first: if ServerSizes missed a table that the collector misses too,
  // the two maps would still be equal.
  for (const char* key : {"App Ledger|Orders", "App Ledger|line items", "Mid Open|Plain.Table",
                          "public|it's \"quoted\"", "zz.vault|events", "zz.vault|events 1",
                          "zz.vault|events 2", "Ärchiv|Größe", "Ärchiv|leer"}) {
    EXPECT_EQ(sizes.count(key), 1u) << key;
  }
  EXPECT_EQ(SampleMap(sink, "pg_table_size_bytes"), sizes);
  EXPECT_EQ(SampleMap(sink, "pg_table_total_size_bytes"), totals);
  // Real sizes, not zeros: data in private schemas, their indexes and a partition's.
  EXPECT_GT(sizes.at("App Ledger|Orders"), 0);
  EXPECT_GT(totals.at("App Ledger|line items"), sizes.at("App Ledger|line items"));
  EXPECT_GT(totals.at("zz.vault|events 2"), sizes.at("zz.vault|events 2"));
  EXPECT_GT(totals.at("Ärchiv|Größe"), sizes.at("Ärchiv|Größe"));

  double sum = 0;
  for (const auto& [k, v] : totals) sum += v;
  EXPECT_EQ(Single(sink, "pg_table_size_total_bytes"), sum);
  auto msgs = Messages(mark);
  EXPECT_TRUE(
      Contains(msgs, fmt::format("Collected {} table sizes, total: {} bytes", totals.size(), sum)))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  EXPECT_EQ(CountPrefix(msgs, "Failed"), 0u);
}

// Three sessions are lined up: the gate holds an advisory lock, the dropper waits for it with its
// DROP uncommitted, and the sizes statement waits for the dropper. Ending the gate releases them
// in that order. PostgreSQL's size functions return NULL for an oid that no longer exists, and the
// collector has to leave such a table out without failing.
TEST(SizeExporterMonitorTest, ATableDroppedWhileTheStatementRunsGivesNoRow) {
  using namespace std::chrono_literals;
  auto& c = PrivateSchemas();
  // The cluster is shared, so leftovers of an earlier run are cleared before the two tables are
  // made.
  c.Psql(
      "DROP SCHEMA IF EXISTS churn CASCADE; CREATE SCHEMA churn; REVOKE ALL ON SCHEMA churn "
      "FROM PUBLIC; CREATE TABLE churn.gone(id int); INSERT INTO churn.gone VALUES (1); CREATE "
      "TABLE churn.stay(id int); INSERT INTO churn.stay VALUES (1)");
  // Counts the sessions of one application that are waiting for a lock. Psql returns text, hence
  // the comparisons with "1".
  auto lock_waiters = [&](const std::string& app) {
    return c.Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                  "' AND wait_event_type = 'Lock'");
  };
  // The drop holds its lock on churn.gone until the gate's advisory lock goes away, so that the
  // sizes statement, which has already read the table from pg_class, waits for it to commit.
  auto gate = Session(c, "SELECT pg_advisory_lock(4711); SELECT pg_sleep(3600)", "vx_gate");
  // The gate must own the lock before the dropper starts; otherwise the dropper could take it
  // first and commit without waiting.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return c.Psql(
                   "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = "
                   "4711 AND granted") == "1";
      },
      30s));
  // The DROP comes first, so its exclusive lock on the table is already held when the session
  // stops at the advisory lock. Until the COMMIT, other sessions still see churn.gone in pg_class.
  auto dropper = Session(c, "BEGIN; DROP TABLE churn.gone; SELECT pg_advisory_lock(4711); COMMIT",
                         "vx_dropper");
  ASSERT_TRUE(rig::Process::WaitFor([&] { return lock_waiters("vx_dropper") == "1"; }, 30s));

  auto db = OpenMonitorDB(c);
  ASSERT_TRUE(db);
  auto run = db->WithDeadline(base::Deadline::After(120s));
  VectorSink sink;
  const size_t mark = LogCapture::Get().Mark();
  bool delivered = false;
  // Collect blocks until the drop commits, so it runs in its own thread while this one opens the
  // gate. `sink` and `delivered` are written there and may be read here only after the join.
  std::thread scrape([&] {
    delivered = areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink, *run);
  });
  // The result is kept and asserted after the join. Returning at this point would destroy a
  // joinable std::thread, which calls std::terminate, and the gate would still be closed.
  const bool waited = rig::Process::WaitFor([&] { return lock_waiters(kExporterApp) == "1"; }, 30s);
  // Ending the backend frees its advisory lock, whereupon the dropper commits and the waiting
  // sizes statement continues.
  c.Psql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
      "'vx_gate'");
  scrape.join();
  ASSERT_TRUE(waited) << "the sizes statement never waited for the dropped table";
  // to_regclass gives NULL for a name that does not exist, so this confirms that the drop was
  // committed and not rolled back.
  EXPECT_EQ(c.Psql("SELECT to_regclass('churn.gone') IS NULL"), "t");

  EXPECT_TRUE(delivered);
  EXPECT_FALSE(run->outcome().stream_broken);
  auto tables = SampleMap(sink, "pg_table_total_size_bytes");
  EXPECT_EQ(tables.count("churn|gone"), 0u);
  // The neighbouring table has to be there, so only the dropped one is missing and not the whole
  // schema.
  EXPECT_EQ(tables.count("churn|stay"), 1u);
  const auto totals = ServerSizes(c, "pg_total_relation_size");
  // Both sides are now without churn.gone, so every other table has to be present with its exact
  // size.
  EXPECT_EQ(tables, totals);
  double sum = 0;
  for (const auto& [k, v] : totals) sum += v;
  EXPECT_EQ(Single(sink, "pg_table_size_total_bytes"), sum);
  auto msgs = Messages(mark);
  EXPECT_EQ(CountPrefix(msgs, "Failed"), 0u) << fmt::format("{}", fmt::join(msgs, "\n"));
}

// The handle opens without a server, and the failure comes with the first query. Whoever reads the
// metrics still gets both totals, each 0, and nothing else.
TEST(SizeExporterDownTest, UnreachableInstanceSendsTheTwoSums) {
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                             " user=postgres dbname=postgres sslmode=disable");
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kSizesArea>().New({db, kInstance, kUri})->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(Single(sink, "pg_database_size_total_bytes"), 0);
  EXPECT_EQ(Single(sink, "pg_table_size_total_bytes"), 0);
}

}  // namespace
}  // namespace metrics
