#include "areas/pg_stat_database.h"

#include <gtest/gtest.h>

#include <set>

#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

// The counters of a record: its columns from numbackends on, stats_reset aside.
std::vector<int64_t> Counters(const areas::PgStatDatabase& d) {
  return {d.NumBackends, d.XactCommit, d.XactRollback, d.BlksRead,   d.BlksHit,
          d.TupReturned, d.TupFetched, d.TupInserted,  d.TupUpdated, d.TupDeleted,
          d.Conflicts,   d.TempFiles,  d.TempBytes,    d.Deadlocks};
}

// Where `column` stands in Counters().
size_t Counter(std::string_view column) {
  return areas_test::ColumnIndex(areas::Declare<areas::kDatabaseArea>(), column, "numbackends");
}

constexpr const char* kPsqlRow =
    "SELECT numbackends, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, "
    "tup_fetched, tup_inserted, tup_updated, tup_deleted, conflicts, temp_files, temp_bytes, "
    "deadlocks, COALESCE(floor(extract(epoch FROM stats_reset))::bigint, 0) "
    "FROM pg_stat_database WHERE datname = 'quietdb'";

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
  auto expected = areas_test::PsqlRows(areas_test::SettledPsql(c, kPsqlRow)).at(0);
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
  std::vector<int64_t> want_counters;
  for (size_t i = 0; i + 1 < expected.size(); ++i) want_counters.push_back(std::stoll(expected[i]));
  EXPECT_EQ(Counters(q), want_counters);
  EXPECT_GT(q.TempFiles, 0);
  EXPECT_GE(q.XactRollback, 1);
  ASSERT_TRUE(q.StatsReset.has_value());
  EXPECT_EQ(q.StatsReset->Unix(), std::stoll(expected.back()));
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
  areas_test::MakeSchema(
      c, "db_noconflicts",
      "CREATE VIEW db_noconflicts.pg_stat_database AS SELECT datid, datname, numbackends, "
      "xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, tup_fetched, tup_inserted, "
      "tup_updated, tup_deleted, temp_files, temp_bytes, deadlocks, stats_reset "
      "FROM pg_catalog.pg_stat_database");
  auto expected = areas_test::PsqlRows(areas_test::SettledPsql(c, kPsqlRow)).at(0);
  auto db = areas_test::Open(areas_test::CompatDsn(c, "db_noconflicts"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatDatabase(*db);

  ASSERT_TRUE(coll.Databases.count("quietdb"));
  const auto& q = coll.Databases.at("quietdb");
  std::vector<int64_t> want;
  for (size_t i = 0; i + 1 < expected.size(); ++i) want.push_back(std::stoll(expected[i]));
  want.at(Counter("conflicts")) = 0;
  EXPECT_EQ(Counters(q), want);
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
  const char* rows;  // SELECT ... UNION ALL ... with the view's columns
  std::map<std::string, std::vector<int64_t>> want;  // database -> counters
  std::map<std::string, int64_t> stats_reset;        // database -> Unix seconds, when present
  std::vector<std::string> log_lines;
};

std::string Row(const std::string& name, const std::string& commit, const std::string& conflicts,
                const std::string& stats_reset, bool with_conflicts = true) {
  return "SELECT 1::oid AS datid, " + name + "::name AS datname, 2::int AS numbackends, " + commit +
         " AS xact_commit, 4::bigint AS xact_rollback, 5::bigint AS blks_read, 6::bigint AS "
         "blks_hit, 7::bigint AS tup_returned, 8::bigint AS tup_fetched, 9::bigint AS "
         "tup_inserted, 10::bigint AS tup_updated, 11::bigint AS tup_deleted, " +
         (with_conflicts ? conflicts + " AS conflicts, " : std::string()) +
         "13::bigint AS temp_files, 14::bigint AS temp_bytes, 15::bigint AS deadlocks, " +
         stats_reset + " AS stats_reset";
}

TEST(PgStatDatabaseCollector, RowsOfViewsOfOurOwn) {
  const std::vector<int64_t> base = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto with_commit = [&](int64_t v) {
    auto b = base;
    b.at(Counter("xact_commit")) = v;
    return b;
  };
  auto no_conflicts = [&]() {
    auto b = base;
    b.at(Counter("conflicts")) = 0;
    return b;
  };
  const std::string ts = "'2024-01-01T00:00:00.5Z'::timestamptz";
  const std::vector<Case> cases = {
      {"dup_and_templates",
       nullptr,
       {{"dup", with_commit(30)}},
       {{"dup", 1704067200}},
       {"Full query processed 2 databases successfully",
        "Successfully collected pg_stat_database data for 1 databases"}},
      {"unreadable_row",
       nullptr,
       {{"good", with_commit(3)}},
       {},
       {"Failed to scan database statistics row: ",
        "Full query processed 1 databases successfully"}},
      {"bad_stats_reset",
       nullptr,
       {{"odd", base}},
       {},
       {"Failed to parse stats_reset time for database odd: parsing time \"garbage\""}},
      // A name that would break the statement were it spliced in: it must travel as a parameter.
      {"quoted_name_compat",
       nullptr,
       {{"it's\"; x", no_conflicts()}},
       {},
       {"Failed to get optional field conflicts for database it's\"; x: pq: column \"conflicts\" "
        "does not exist",
        "Compatible query processed 1 databases successfully"}},
  };
  const std::map<std::string, std::string> views = {
      {"dup_and_templates", Row("'dup'", "20::bigint", "12::bigint", "NULL::timestamptz") +
                                " UNION ALL " + Row("'template0'", "1::bigint", "12::bigint", ts) +
                                " UNION ALL " + Row("NULL", "1::bigint", "12::bigint", ts) +
                                " UNION ALL " + Row("'dup'", "30::bigint", "12::bigint", ts)},
      {"unreadable_row", Row("'bad'", "1.5::numeric", "12::bigint", "NULL::timestamptz") +
                             " UNION ALL " +
                             Row("'good'", "3::numeric", "12::bigint", "NULL::timestamptz")},
      {"bad_stats_reset", Row("'odd'", "3::bigint", "12::bigint", "'garbage'::text")},
      {"quoted_name_compat",
       Row("'it''s\"; x'", "3::bigint", "12::bigint", ts, /*with_conflicts=*/false)},
  };
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string schema = std::string("db_") + k.name;
    areas_test::MakeSchema(c, schema,
                           "CREATE VIEW " + schema + ".pg_stat_database AS " + views.at(k.name));
    auto db = areas_test::Open(areas_test::CompatDsn(c, schema));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatDatabase(*db);
    std::map<std::string, std::vector<int64_t>> got;
    std::map<std::string, int64_t> resets;
    for (const auto& [name, d] : coll.Databases) {
      got[name] = Counters(d);
      if (d.StatsReset) resets[name] = d.StatsReset->Unix();
    }
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(resets, k.stats_reset);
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
      "CREATE VIEW db_slowcolumn.pg_stat_database AS SELECT datid, datname, numbackends, "
      "xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, tup_fetched, tup_inserted, "
      "tup_updated, tup_deleted, db_slowcolumn.slow_zero() AS temp_files, temp_bytes, deadlocks, "
      "stats_reset FROM pg_catalog.pg_stat_database");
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
  const std::string q =
      "SELECT numbackends, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, "
      "tup_fetched, tup_inserted, tup_updated, tup_deleted, conflicts, temp_files, temp_bytes, "
      "deadlocks, floor(extract(epoch FROM stats_reset)) FROM pg_stat_database "
      "WHERE datname = 'dbx_quiet'";
  auto want = areas_test::PsqlRows(areas_test::SettledPsql(c, q)).at(0);
  auto e = areas::Declare<areas::kDatabaseArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(areas::Declare<areas::kDatabaseArea>());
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
