#include "areas/pg_stat_database.h"

#include <gtest/gtest.h>

#include <set>

#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

const areas::Declared& Databases() {
  return areas::Declare<areas::kDatabaseArea>();
}

// What the area reads of a database, as psql shows it.
std::vector<std::string> Fields(const areas::PgStatDatabase& d) {
  return areas_test::Texts(areas::kDatabaseArea, d);
}

// The row of `dbname` as psql shows it.
std::vector<std::string> PsqlRow(rig::PgCluster& c, const std::string& dbname) {
  return areas_test::PsqlRows(areas_test::SettledPsql(
                                  c, "SELECT " + areas_test::PsqlColumns(Databases()) +
                                         " FROM pg_stat_database WHERE datname = '" + dbname + "'"))
      .at(0);
}

// A database nobody is connected to while the scrape runs, with some history of its own, so that
// its row holds still and can be compared value for value.
void PrepareQuietDatabase(rig::PgCluster& c) {
  areas_test::EnsureDatabase(c, "quietdb");
  c.Psql("SELECT pg_stat_reset()", "quietdb");
  c.Psql("CREATE TABLE IF NOT EXISTS t AS SELECT g FROM generate_series(1, 500) g", "quietdb");
  c.Psql("UPDATE t SET g = g + 1 WHERE g < 100", "quietdb");
  c.Psql("DELETE FROM t WHERE g > 450", "quietdb");
  // A sort larger than work_mem writes a temporary file.
  c.Psql(
      "SET work_mem = '64kB'; SELECT count(*) FROM (SELECT g FROM generate_series(1, 100000) "
      "g ORDER BY g DESC) s",
      "quietdb");
  c.TryPsql("BEGIN; SELECT 1/0", "quietdb");  // one rollback
  // That rollback is counted as its session ends, after psql has gone: the row holds still once
  // it is seen and no session of the database is left.
  c.WaitForStatistics(
      "SELECT xact_rollback = 1 AND temp_files > 0 AND numbackends = 0 "
      "FROM pg_stat_database WHERE datname = 'quietdb'");
}

TEST(PgStatDatabaseCollector, EveryDatabaseButTheTemplatesWithTheValuesPsqlShows) {
  auto& c = Cluster();
  PrepareQuietDatabase(c);
  auto expected = PsqlRow(c, "quietdb");
  auto db = areas_test::Open(c.Dsn("postgres"));
  ASSERT_TRUE(db);
  auto coll = areas::ScrapePgStatDatabase(*db);

  std::set<std::string> names;
  for (const auto& [k, d] : coll.Databases) {
    EXPECT_EQ(k, d.DatName);
    names.insert(k);
  }
  std::set<std::string> want;
  for (const auto& row : areas_test::PsqlRows(c.Psql(
           "SELECT datname FROM pg_database WHERE datname NOT IN ('template0', 'template1')"))) {
    want.insert(row.at(0));
  }
  EXPECT_EQ(names, want);
  EXPECT_FALSE(names.count("template0") || names.count("template1") || names.count("unknown"));

  ASSERT_TRUE(coll.Databases.count("quietdb"));
  const auto& q = coll.Databases.at("quietdb");
  EXPECT_EQ(Fields(q), expected);
  EXPECT_GT(q.TempFiles, 0);
  EXPECT_GE(q.XactRollback, 1);
  EXPECT_TRUE(q.StatsReset.has_value());
  EXPECT_GT(q.DatID, 0);

  // A database never reset has no stats_reset, one reset has it.
  ASSERT_TRUE(coll.Databases.count("postgres"));
  EXPECT_EQ(coll.Databases.at("postgres").StatsReset.has_value(),
            c.Psql("SELECT stats_reset IS NOT NULL FROM pg_stat_database WHERE datname = "
                   "'postgres'") == "t");
}

TEST(PgStatDatabaseCollector, ViewWithoutConflictsTakesTheCompatiblePath) {
  auto& c = Cluster();
  PrepareQuietDatabase(c);
  // The system view without its conflicts column.
  areas_test::MakeSchema(c, "db_noconflicts",
                         "CREATE VIEW db_noconflicts.pg_stat_database AS " +
                             areas_test::ViewSelect(Databases(), {{"conflicts", ""}},
                                                    areas_test::Others::kSystemView) +
                             " FROM pg_catalog.pg_stat_database");
  auto expected = PsqlRow(c, "quietdb");
  auto db = areas_test::Open(areas_test::CompatDsn(c, "db_noconflicts"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatDatabase(*db);

  ASSERT_TRUE(coll.Databases.count("quietdb"));
  const auto& q = coll.Databases.at("quietdb");
  EXPECT_EQ(Fields(q), areas_test::WithoutColumn(Databases(), expected, "conflicts"));
  for (const auto& [name, d] : coll.Databases) {
    EXPECT_EQ(d.Conflicts, 0) << name;
    EXPECT_FALSE(d.StatsReset.has_value()) << name;
  }
  EXPECT_EQ(log.Lines(mark,
                      "Full query failed, trying compatible query: pq: column "
                      "\"conflicts\" does not exist")
                .size(),
            1u)
      << log.Since(mark);
  for (const auto& [name, d] : coll.Databases) {
    EXPECT_EQ(log.Lines(mark, "Failed to get optional field conflicts for database " + name +
                                  ": pq: column \"conflicts\" does not exist")
                  .size(),
              1u)
        << name;
  }
  EXPECT_EQ(log.Lines(mark, "Failed to get optional field").size(), coll.Databases.size());
  EXPECT_EQ(log.Lines(mark, "Compatible query processed " + std::to_string(coll.Databases.size()) +
                                " databases successfully")
                .size(),
            1u);
}

// Rows made up by a view of our own, one case per behaviour.
struct Case {
  const char* name;
  std::vector<areas_test::Given> rows;            // the view's rows, made up but for these columns
  std::map<std::string, areas_test::Given> want;  // database -> what is read, made up but these
  std::vector<std::string> log_lines;
};

TEST(PgStatDatabaseCollector, RowsOfViewsOfOurOwn) {
  const std::string ts = "'2024-01-01T00:00:00.5Z'::timestamptz";
  const std::vector<Case> cases = {
      {"dup_and_templates",
       {{{"datname", "'dup'"}, {"xact_commit", "20::bigint"}, {"stats_reset", "NULL"}},
        {{"datname", "'template0'"}, {"stats_reset", ts}},
        {{"datname", "NULL"}, {"stats_reset", ts}},
        {{"datname", "'dup'"}, {"xact_commit", "30::bigint"}, {"stats_reset", ts}}},
       {{"dup", {{"datname", "dup"}, {"xact_commit", "30"}, {"stats_reset", "1704067200"}}}},
       {"Full query processed 2 databases successfully",
        "Successfully collected pg_stat_database data for 1 databases"}},
      {"unreadable_row",
       {{{"datname", "'bad'"}, {"xact_commit", "1.5::numeric"}},
        {{"datname", "'good'"}, {"xact_commit", "3::numeric"}}},
       {{"good", {{"datname", "good"}, {"xact_commit", "3"}}}},
       {"Failed to scan database statistics row: ",
        "Full query processed 1 databases successfully"}},
      {"bad_stats_reset",
       {{{"datname", "'odd'"}, {"stats_reset", "'garbage'::text"}}},
       {{"odd", {{"datname", "odd"}}}},
       {"Failed to parse stats_reset time for database odd: parsing time \"garbage\""}},
      // A name that would break the statement were it spliced in: it must travel as a parameter.
      {"quoted_name_compat",
       {{{"datname", "'it''s\"; x'"}, {"conflicts", ""}, {"stats_reset", ts}}},
       {{"it's\"; x", {{"datname", "it's\"; x"}, {"conflicts", "0"}}}},
       {"Failed to get optional field conflicts for database it's\"; x: pq: column \"conflicts\" "
        "does not exist",
        "Compatible query processed 1 databases successfully"}},
  };
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string view;
    for (const auto& row : k.rows) {
      if (!view.empty()) view += " UNION ALL ";
      view += areas_test::ViewSelect(Databases(), row, areas_test::Others::kMadeUp);
    }
    std::string schema = std::string("db_") + k.name;
    areas_test::MakeSchema(c, schema, "CREATE VIEW " + schema + ".pg_stat_database AS " + view);
    auto db = areas_test::Open(areas_test::CompatDsn(c, schema));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatDatabase(*db);
    std::map<std::string, std::vector<std::string>> got, want;
    for (const auto& [name, d] : coll.Databases) got[name] = Fields(d);
    for (const auto& [name, shown] : k.want)
      want[name] = areas_test::MadeUpTexts(Databases(), shown);
    EXPECT_EQ(got, want);
    for (const auto& line : k.log_lines) {
      EXPECT_EQ(log.Lines(mark, line).size(), 1u) << line << "\n--- log:\n" << log.Since(mark);
    }
  }
}

TEST(PgStatDatabaseCollector, ViewHiddenOrUnreadableGivesAnEmptyCollection) {
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  {
    areas_test::HiddenView hidden(c, "pg_stat_database");
    auto db = areas_test::Open(areas_test::MonitorDsn(c));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatDatabase(*db);
    EXPECT_TRUE(coll.Databases.empty());
    EXPECT_EQ(
        log.Lines(mark, "pg_stat_database table does not exist, returning empty collection").size(),
        1u)
        << log.Since(mark);
  }
  {
    // The view exists but even the basic statement cannot run on it.
    areas_test::MakeSchema(c, "db_nobackends",
                           "CREATE VIEW db_nobackends.pg_stat_database AS SELECT datid, datname "
                           "FROM pg_catalog.pg_stat_database");
    auto db = areas_test::Open(areas_test::CompatDsn(c, "db_nobackends"));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatDatabase(*db);
    EXPECT_TRUE(coll.Databases.empty());
    EXPECT_EQ(log.Lines(mark,
                        "Compatible query execution failed: pq: column \"numbackends\" does "
                        "not exist")
                  .size(),
              1u)
        << log.Since(mark);
  }
}

// The deadline passing on one column of the compatible path ends that path: no further column,
// of that database or the next, is asked for (each would fail the same way).
TEST(PgStatDatabaseCollector, TheDeadlineEndsTheCompatiblePathAtTheColumnItCut) {
  auto& c = Cluster();
  // Without conflicts, and temp_files takes longer than the deadline; the function claims to be
  // stable so that statements not naming the column never run it.
  areas_test::MakeSchema(
      c, "db_slowcolumn",
      "CREATE FUNCTION db_slowcolumn.slow_zero() RETURNS bigint STABLE LANGUAGE sql AS "
      "'SELECT 0::bigint FROM pg_sleep(60)'; "
      "CREATE VIEW db_slowcolumn.pg_stat_database AS " +
          areas_test::ViewSelect(Databases(),
                                 {{"conflicts", ""}, {"temp_files", "db_slowcolumn.slow_zero()"}},
                                 areas_test::Others::kSystemView) +
          " FROM pg_catalog.pg_stat_database");
  auto db = areas_test::Open(areas_test::CompatDsn(c, "db_slowcolumn"));
  ASSERT_TRUE(db);
  auto run = db->WithDeadline(base::Deadline::After(std::chrono::seconds(2)));
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatDatabase(*run);
  EXPECT_TRUE(run->outcome().deadline_exceeded);
  EXPECT_FALSE(coll.Databases.empty());

  const auto failed = log.Lines(mark, "Failed to get optional field");
  ASSERT_EQ(failed.size(), 2u) << log.Since(mark);
  EXPECT_NE(failed[0].find("conflicts"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("temp_files"), std::string::npos) << failed[1];
  EXPECT_NE(failed[1].find("context deadline exceeded"), std::string::npos) << failed[1];
  // The statement was cancelled: nobody is left sleeping on the server.
  EXPECT_TRUE(rig::Process::WaitFor(
      [&] {
        return c.Psql(
                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query "
                   "LIKE '%temp_files%' AND pid <> pg_backend_pid()") == "0";
      },
      std::chrono::seconds(20)));
}

TEST(PgStatDatabaseExporter, EveryFamilyPerDatabaseButTheTemplates) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "dbx_quiet");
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
  auto want = PsqlRow(c, "dbx_quiet");
  auto e = areas::Declare<areas::kDatabaseArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(Databases());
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
  EXPECT_EQ(sink.samples.size(), families.size() * expected_dbs.size());

  areas_test::ExpectFamiliesShow(sink, Databases(), {"dbx_quiet"}, want);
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
