/*
 * Checks how pg_stat_user_indexes is scraped and exported, against a live PostgreSQL cluster. The
 * collector tests fill a database, take psql's rows as the expected ones, scrape the same database
 * and compare the records and the log lines written since a mark. The exporter tests go a step
 * further and compare the samples an area sends to a sink. Statistics reach the view with a delay,
 * so a setup that runs queries waits for their counters before anything is compared. Setups that
 * create tables either skip work already done or drop their schemas first, because they may meet
 * an already filled database.
 */
#include "areas/pg_stat_user_indexes.h"

#include <gtest/gtest.h>

#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

// The expected SQL, the column positions and the family names are all taken from this one
// declaration, so they stay in step with each other.
const areas::Declared& Indexes() {
  return areas::Declare<areas::kUserIndexesArea>();
}

// What the area reads of an index, as psql shows it.
std::vector<std::string> Fields(const areas::PgStatUserIndex& i) {
  return areas_test::Texts(areas::kUserIndexesArea, i);
}

// Every index's row as psql shows it, in index name order.
std::vector<std::vector<std::string>> PsqlIndexes(rig::PgCluster& c, const std::string& dbname) {
  // The qualified view name keeps psql on the system view even where a search_path puts another
  // view of that name first.
  return areas_test::PsqlRows(
      areas_test::SettledPsql(c,
                              "SELECT " + areas_test::PsqlColumns(Indexes()) +
                                  " FROM pg_catalog.pg_stat_user_indexes ORDER BY indexrelname",
                              dbname));
}

// Eight indexes, some used, in a database of their own.
void PrepareIndexes(rig::PgCluster& c) {
  areas_test::EnsureDatabase(c, "idxdb");
  // The table serves as the sign that setup has run. Several tests call this function, and a
  // second CREATE TABLE orders would fail.
  if (c.Psql("SELECT count(*) FROM pg_class WHERE relname = 'orders'", "idxdb") == "1") return;
  std::string ddl =
      "CREATE TABLE orders (id int PRIMARY KEY, a int, b int, c int, d int, e int, f int, g int);"
      "INSERT INTO orders SELECT n, n, n, n, n, n, n, n FROM generate_series(1, 200) n;";
  // One index for each letter from a to g makes seven; the primary key's own index, orders_pkey,
  // is the eighth.
  for (char col : std::string("abcdefg")) {
    ddl += std::string("CREATE INDEX orders_") + col + " ON orders (" + col + ");";
  }
  c.Psql(ddl, "idxdb");
  // On 200 rows the planner may prefer a sequential scan, which would leave idx_scan at 0, so such
  // scans are discouraged for this session. On orders_a the range 10 to 20 reads 11 entries and a
  // = 3 reads one more, 12 in all.
  c.PsqlFlushing(
      "SET enable_seqscan = off; SELECT * FROM orders WHERE id = 5; "
      "SELECT * FROM orders WHERE a BETWEEN 10 AND 20; SELECT * FROM orders WHERE a = 3",
      "idxdb");
  // Waits for both used indexes to show a scan; otherwise psql and the scrape could read the
  // counters at different stages.
  c.WaitForStatistics(
      "SELECT count(*) = 2 FROM pg_stat_user_indexes WHERE indexrelname IN ('orders_pkey', "
      "'orders_a') AND idx_scan >= 1",
      "idxdb");
}

TEST(PgStatUserIndexesCollector, EveryIndexWithTheValuesPsqlShows) {
  auto& c = Cluster();
  PrepareIndexes(c);
  auto rows = PsqlIndexes(c, "idxdb");
  ASSERT_EQ(rows.size(), 8u);
  auto db = areas_test::Open(c.Dsn("postgres", "", "idxdb"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  // The mark is set just before the scrape so that the line counts below cover this scrape alone.
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatUserIndexes(*db);

  // Equal sizes together with the lookup of each psql row below rule out extra entries as well as
  // lost ones.
  ASSERT_EQ(coll.Indexes.size(), rows.size());
  const size_t schema = areas_test::ColumnIndex(Indexes(), "schemaname");
  const size_t table = areas_test::ColumnIndex(Indexes(), "tablename");
  const size_t index = areas_test::ColumnIndex(Indexes(), "indexrelname");
  for (const auto& row : rows) {
    // Entries are keyed by schema, table and index joined with dots, for example
    // public.orders.orders_pkey.
    std::string key = row.at(schema) + "." + row.at(table) + "." + row.at(index);
    ASSERT_TRUE(coll.Indexes.count(key)) << key;
    EXPECT_EQ(Fields(coll.Indexes.at(key)), row);
  }
  const auto& pkey = coll.Indexes.at("public.orders.orders_pkey");
  EXPECT_GE(pkey.IdxScan, 1);
  // The 12 entries come from PrepareIndexes: 11 for the range and one for a = 3. It is a lower
  // bound, as later scans may add to it.
  EXPECT_GE(coll.Indexes.at("public.orders.orders_a").IdxTupRead, 12);

  // Only the first five indexes get a line of their own.
  EXPECT_EQ(log.Lines(mark, "Index public.orders.").size(), 5u) << log.Since(mark);
  // Which five indexes get a line depends on the order of the rows, so both sides are counts: each
  // line about orders_pkey must carry these exact numbers, and if it has no line both counts are
  // 0.
  EXPECT_EQ(
      log.Lines(mark, "Index public.orders.orders_pkey - scans: " + std::to_string(pkey.IdxScan) +
                          ", tup_read: " + std::to_string(pkey.IdxTupRead) +
                          ", tup_fetch: " + std::to_string(pkey.IdxTupFetch))
          .size(),
      log.Lines(mark, "Index public.orders.orders_pkey ").size());
  EXPECT_EQ(log.Lines(mark, "Executing pg_stat_user_indexes query").size(), 1u);
  EXPECT_EQ(
      log.Lines(mark, "Successfully collected pg_stat_user_indexes data for 8 indexes").size(), 1u);
}

TEST(PgStatUserIndexesCollector, NamesSharingAKeyKeepOneEntryButCountBoth) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "idxdupdb");
  // Schema "a.b" with table c and schema a with table "b.c" both give the key a.b.c.i for their
  // index i. Both schemas are dropped first so that the test can run again on the same database.
  c.Psql(
      "DROP SCHEMA IF EXISTS \"a.b\" CASCADE; DROP SCHEMA IF EXISTS a CASCADE;"
      "CREATE SCHEMA \"a.b\"; CREATE TABLE \"a.b\".c (x int); CREATE INDEX i ON \"a.b\".c (x);"
      "CREATE SCHEMA a; CREATE TABLE a.\"b.c\" (x int); CREATE INDEX i ON a.\"b.c\" (x);",
      "idxdupdb");
  auto db = areas_test::Open(c.Dsn("postgres", "", "idxdupdb"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatUserIndexes(*db);
  ASSERT_EQ(coll.Indexes.size(), 1u);
  ASSERT_TRUE(coll.Indexes.count("a.b.c.i"));
  const auto& i = coll.Indexes.at("a.b.c.i");
  // Either row may be the one kept, but its schema and table must belong together and not be mixed
  // from both.
  EXPECT_TRUE((i.SchemaName == "a.b" && i.TableName == "c") ||
              (i.SchemaName == "a" && i.TableName == "b.c"));
  // The log counts rows read, which is 2, and not entries kept, which is 1.
  EXPECT_EQ(
      log.Lines(mark, "Successfully collected pg_stat_user_indexes data for 2 indexes").size(), 1u)
      << log.Since(mark);
}

TEST(PgStatUserIndexesCollector, HiddenBrokenOrOddViews) {
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  PrepareIndexes(c);
  {
    // The braces end the life of this guard before the next case begins.
    areas_test::HiddenView hidden(c, "pg_stat_user_indexes", "idxdb");
    auto db = areas_test::Open(areas_test::MonitorDsn(c, "idxdb"));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatUserIndexes(*db);
    EXPECT_TRUE(coll.Indexes.empty());
    EXPECT_EQ(
        log.Lines(mark, "pg_stat_user_indexes table does not exist, returning empty collection")
            .size(),
        1u)
        << log.Since(mark);
    // The check for the view comes before the query, so a hidden view must leave no trace of a
    // query being run.
    EXPECT_TRUE(log.Lines(mark, "Executing pg_stat_user_indexes query").empty());
  }
  {
    // This view exists but lacks idx_scan, so the scrape passes the existence check and fails in
    // the query itself. That too must end in an empty collection and one logged error.
    areas_test::MakeSchema(c, "idx_noscan",
                           "CREATE VIEW idx_noscan.pg_stat_user_indexes AS SELECT schemaname, "
                           "relname, indexrelname, indexrelid FROM pg_catalog.pg_stat_user_indexes",
                           "idxdb");
    auto db = areas_test::Open(areas_test::CompatDsn(c, "idx_noscan", "idxdb"));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatUserIndexes(*db);
    EXPECT_TRUE(coll.Indexes.empty());
    EXPECT_EQ(log.Lines(mark,
                        "Failed to execute pg_stat_user_indexes query: pq: column "
                        "\"idx_scan\" does not exist")
                  .size(),
              1u)
        << log.Since(mark);
  }
  {
    // NULL names fold to the defaults; a fractional counter makes its row unreadable.
    const areas_test::Given nulls = {{"schemaname", "NULL::name"},
                                     {"tablename", "NULL::name"},
                                     {"indexrelname", "NULL::name"},
                                     {"idx_scan", "2::numeric"},
                                     {"idx_tup_fetch", "NULL::bigint"}};
    // UNION ALL gives idx_scan one type for both rows. Numeric can hold 2 as well as 1.5, and only
    // the 2 can be read as a whole number.
    const areas_test::Given bad = {{"indexrelname", "'bad'"}, {"idx_scan", "1.5"}};
    areas_test::MakeSchema(
        c, "idx_rows",
        "CREATE VIEW idx_rows.pg_stat_user_indexes AS " +
            areas_test::ViewSelect(Indexes(), nulls, areas_test::Others::kMadeUp) + " UNION ALL " +
            areas_test::ViewSelect(Indexes(), bad, areas_test::Others::kMadeUp));
    auto db = areas_test::Open(areas_test::CompatDsn(c, "idx_rows"));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatUserIndexes(*db);
    ASSERT_EQ(coll.Indexes.size(), 1u);
    // A NULL schema becomes public and a NULL table or index becomes unknown, which gives this
    // key.
    ASSERT_TRUE(coll.Indexes.count("public.unknown.unknown"));
    EXPECT_EQ(Fields(coll.Indexes.at("public.unknown.unknown")),
              areas_test::MadeUpTexts(Indexes(), {{"schemaname", "public"},
                                                  {"tablename", "unknown"},
                                                  {"indexrelname", "unknown"},
                                                  {"idx_scan", "2"},
                                                  {"idx_tup_fetch", "0"}}));
    // The unreadable row costs one log line and is left out, while the good row is still kept.
    EXPECT_EQ(log.Lines(mark, "Failed to scan index statistics row: ").size(), 1u)
        << log.Since(mark);
  }
}

TEST(PgStatUserIndexesExporter, EveryFamilyPerIndexWithSchemaTableAndIndex) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "idxx");
  c.Psql(
      "DROP SCHEMA IF EXISTS shop CASCADE; CREATE SCHEMA shop;"
      "CREATE TABLE shop.orders (id int PRIMARY KEY, v int);"
      "CREATE INDEX orders_v ON shop.orders (v);"
      "INSERT INTO shop.orders SELECT g, g % 7 FROM generate_series(1, 300) g;",
      "idxx");
  c.PsqlFlushing(
      "SET enable_seqscan = off; SELECT * FROM shop.orders WHERE id = 9; "
      "SELECT * FROM shop.orders WHERE v = 3",
      "idxx");
  // The primary key and orders_v must both show their scan before psql's rows are taken as
  // expected.
  ASSERT_TRUE(c.WaitForStatistics(
      "SELECT count(*) = 2 FROM pg_stat_user_indexes WHERE schemaname = 'shop' AND idx_scan >= 1",
      "idxx"));
  auto want = PsqlIndexes(c, "idxx");
  ASSERT_EQ(want.size(), 2u);
  auto e = areas::Declare<areas::kUserIndexesArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "idxx"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(Indexes());
  areas_test::ExpectCommonLabels(sink, {"schema", "table", "index"});
  auto by_index = areas_test::NamesByEntity(sink);
  ASSERT_EQ(by_index.size(), 2u);
  // Each index must send the full set of families, so none may be skipped because its value is 0.
  for (const auto& [labels, names] : by_index) EXPECT_EQ(names, families);
  const size_t index = areas_test::ColumnIndex(Indexes(), "indexrelname");
  for (const auto& row : want) {
    SCOPED_TRACE(row.at(index));
    // The label values stand in the order checked above: schema, table, index.
    areas_test::ExpectFamiliesShow(sink, Indexes(), {"shop", "orders", row.at(index)}, row);
  }
  EXPECT_GE(
      sink.Find("pg_stat_user_indexes_idx_scan_total", {"shop", "orders", "orders_pkey"})->value,
      1);
}

TEST(PgStatUserIndexesExporter, NoIndexesNoSamples) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "idxx_empty");
  auto& log = areas_test::LogCapture::Get();
  auto mark = log.Mark();
  auto e = areas::Declare<areas::kUserIndexesArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "idxx_empty"))));
  auto sink = areas_test::CollectInto(*e);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(
      log.Lines(mark, "Successfully collected pg_stat_user_indexes data for 0 indexes").size(), 1u)
      << log.Since(mark);
  // A failed scrape could also end without samples, so the log has to show a successful one with 0
  // indexes and no failure.
  EXPECT_TRUE(log.Lines(mark, "Failed to scrape").empty());
}

}  // namespace
