/*
 * Runs the user-indexes area alone against a live cluster and holds its samples against psql's
 * reading of pg_stat_user_indexes. The first test makes a table with two indexes, uses both, waits
 * for the statistics to settle and then compares every family for each index. The second scrapes a
 * database without user indexes, which must give no samples and still count as a success. Each
 * test has its own database because the view shows the indexes of the connected one.
 */
#include "areas/pg_stat_user_indexes.h"

#include <gtest/gtest.h>

#include "src/areas/declared.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;

TEST(PgStatUserIndexesExporter, EveryFamilyPerIndexWithSchemaTableAndIndex) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "idxx");
  c.Psql(
      "DROP SCHEMA IF EXISTS shop CASCADE; CREATE SCHEMA shop;"
      "CREATE TABLE shop.orders (id int PRIMARY KEY, v int);"
      "CREATE INDEX orders_v ON shop.orders (v);"
      "INSERT INTO shop.orders SELECT g, g % 7 FROM generate_series(1, 300) g;",
      "idxx");
  // With 300 rows the planner could well prefer a sequential scan, which would leave idx_scan at
  // 0; switching it off steers both queries to their indexes.
  c.PsqlFlushing(
      "SET enable_seqscan = off; SELECT * FROM shop.orders WHERE id = 9; "
      "SELECT * FROM shop.orders WHERE v = 3",
      "idxx");
  ASSERT_TRUE(c.WaitForStatistics(
      "SELECT count(*) = 2 FROM pg_stat_user_indexes WHERE schemaname = 'shop' AND idx_scan >= 1",
      "idxx"));
  // Read before the scrape and after the counts hold still, so that both sides see the same
  // numbers.
  auto want = areas_test::PsqlRows(areas_test::SettledPsql(
      c,
      "SELECT indexrelname, idx_scan, idx_tup_read, idx_tup_fetch FROM pg_stat_user_indexes "
      "ORDER BY indexrelname",
      "idxx"));
  ASSERT_EQ(want.size(), 2u);
  auto e = areas::Declare<areas::kUserIndexesArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "idxx"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(areas::Declare<areas::kUserIndexesArea>());
  areas_test::ExpectCommonLabels(sink, {"schema", "table", "index"});
  auto by_index = areas_test::NamesByEntity(sink);
  ASSERT_EQ(by_index.size(), 2u);
  for (const auto& [labels, names] : by_index) EXPECT_EQ(names, families);
  for (const auto& row : want) {
    ASSERT_EQ(row.size(), 1 + families.size());
    // The columns selected after the name follow the order of the families, so family i is
    // compared with row[i + 1].
    for (size_t i = 0; i < families.size(); ++i) {
      const auto* s = sink.Find(families[i], {"shop", "orders", row[0]});
      ASSERT_NE(s, nullptr) << row[0];
      EXPECT_EQ(s->value, std::stod(row[i + 1])) << families[i] << " " << row[0];
    }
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
  EXPECT_TRUE(log.Lines(mark, "Failed to scrape").empty());
}

}  // namespace
