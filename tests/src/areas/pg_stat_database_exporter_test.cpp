/*
 * Scrapes pg_stat_database through the area's exporter and compares the samples with what psql
 * reads from the same view. The first test gives a database some activity, waits until its row
 * stops moving, reads it with psql and then collects, an order the exact comparison depends on.
 * The second collects while the view is hidden and expects no samples.
 */
#include "areas/pg_stat_database.h"

#include <gtest/gtest.h>

#include <set>

#include "src/areas/declared.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;

TEST(PgStatDatabaseExporter, EveryFamilyPerDatabaseButTheTemplates) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "dbx_quiet");
  // The reset also fills stats_reset. Without it the column could be NULL, and its empty text
  // would make std::stod throw below.
  c.Psql("SELECT pg_stat_reset()", "dbx_quiet");
  c.Psql("CREATE TABLE IF NOT EXISTS t AS SELECT g FROM generate_series(1, 300) g", "dbx_quiet");
  c.Psql(
      "SET work_mem = '64kB'; SELECT count(*) FROM (SELECT g FROM generate_series(1, 100000) "
      "g ORDER BY g DESC) s",
      "dbx_quiet");
  // The row holds still once the sort's temporary file is counted and its session has gone.
  ASSERT_TRUE(
      c.WaitForStatistics("SELECT temp_files > 0 AND numbackends = 0 FROM pg_stat_database "
                          "WHERE datname = 'dbx_quiet'"));
  // The columns stand in the order of the exporter's families, because the two lists are compared
  // by index. The reset time is floored to match a sample in whole seconds.
  const std::string q =
      "SELECT numbackends, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, "
      "tup_fetched, tup_inserted, tup_updated, tup_deleted, conflicts, temp_files, temp_bytes, "
      "deadlocks, floor(extract(epoch FROM stats_reset)) FROM pg_stat_database "
      "WHERE datname = 'dbx_quiet'";
  auto want = areas_test::PsqlRows(areas_test::SettledPsql(c, q)).at(0);
  // The scrape connects to postgres, as a session in dbx_quiet would raise the numbackends being
  // compared.
  auto e = areas::Declare<areas::kDatabaseArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(areas::Declare<areas::kDatabaseArea>());
  // Must stop the test on a mismatch, since the loop below indexes want by family.
  ASSERT_EQ(want.size(), families.size());
  areas_test::ExpectCommonLabels(sink, {"database"});
  auto by_db = areas_test::NamesByEntity(sink);
  std::set<std::string> dbs;
  for (const auto& [labels, names] : by_db) {
    dbs.insert(labels.at(0));
    EXPECT_EQ(names, families) << labels.at(0);
  }
  std::set<std::string> expected_dbs;
  for (const auto& row : areas_test::PsqlRows(c.Psql(
           "SELECT datname FROM pg_database WHERE datname NOT IN ('template0', 'template1')"))) {
    expected_dbs.insert(row.at(0));
  }
  EXPECT_EQ(dbs, expected_dbs);
  // With 15 families and three databases, for example, this expects 45 samples.
  EXPECT_EQ(sink.samples.size(), families.size() * expected_dbs.size());

  for (size_t i = 0; i < families.size(); ++i) {
    const auto* s = sink.Find(families[i], {"dbx_quiet"});
    ASSERT_NE(s, nullptr) << families[i];
    EXPECT_EQ(s->value, std::stod(want[i])) << families[i];
  }
  EXPECT_GT(sink.Find("pg_stat_database_temp_bytes_total", {"dbx_quiet"})->value, 0);
  EXPECT_GT(sink.Find("pg_stat_database_stats_reset_time", {"dbx_quiet"})->value, 1.7e9);
}

TEST(PgStatDatabaseExporter, NothingWhenTheViewIsHidden) {
  auto& c = Cluster();
  areas_test::HiddenView hidden(c, "pg_stat_database");
  auto e = areas::Declare<areas::kDatabaseArea>().New(
      areas_test::Context(areas_test::Open(areas_test::MonitorDsn(c))));
  auto sink = areas_test::CollectInto(*e);
  EXPECT_TRUE(sink.samples.empty());
}

}  // namespace
