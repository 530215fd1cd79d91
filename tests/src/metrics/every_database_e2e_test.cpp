// Fifty databases with tables, indexes and activity, read in one scrape on each major of the
// rig and gathered as the service gathers them: every table of every database is there under
// its database, with what psql reads in that database just before and just after the scrape.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "every_database.h"

namespace {

using namespace every_database_test;
using namespace std::chrono_literals;

constexpr int kDatabases = 50;

// Some of the names need quoting: upper case, a space, a dash.
std::string DatabaseName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, i % 10 == 3 ? "vx Db-%02d" : "vx_db_%02d", i);
  return name;
}

// What the i-th database does: counts of its own in every table, so that a value read in the
// wrong database shows.
std::string Activity(int i) {
  const std::string n = std::to_string(i);
  return "INSERT INTO accounts SELECT g, 'a' FROM generate_series(1, 10 + " + n +
         ") g; INSERT INTO app.\"Orders\" SELECT g, g % 7 FROM generate_series(1, 20 + 3 * " + n +
         ") g; UPDATE accounts SET v = 'b' WHERE id <= 1 + " + n +
         " % 5; DELETE FROM app.\"Orders\" WHERE id <= " + n +
         " % 4; INSERT INTO events(payload) SELECT 'e' FROM generate_series(1, " + n +
         "); SELECT count(*) FROM accounts; SET enable_seqscan = off; SELECT n FROM "
         "app.\"Orders\" WHERE id = 2; SELECT count(*) FROM app.\"Orders\" WHERE n = 3";
}
std::string ActivitySeen(int i) {
  const std::string n = std::to_string(i);
  return "SELECT (SELECT n_tup_ins = 10 + " + n +
         " AND seq_scan >= 1 FROM pg_stat_user_tables WHERE relname = 'accounts') AND (SELECT "
         "n_tup_ins = 20 + 3 * " +
         n +
         " AND idx_scan >= 1 FROM pg_stat_user_tables WHERE relname = 'Orders') AND (SELECT "
         "n_tup_ins = " +
         n + " FROM pg_stat_user_tables WHERE relname = 'events')";
}

// Every table statistic, index statistic and table size compared, as psql reads it in the
// database it is run in: family|schema|table|index|value.
constexpr const char* kReadingSQL =
    "SELECT 'pg_stat_user_tables_' || f, schemaname, relname, '', v FROM pg_stat_user_tables, "
    "LATERAL (VALUES ('seq_scan_total', seq_scan), ('seq_tup_read_total', seq_tup_read), "
    "('idx_scan_total', COALESCE(idx_scan, 0)), ('idx_tup_fetch_total', COALESCE(idx_tup_fetch, "
    "0)), ('n_tup_ins_total', n_tup_ins), ('n_tup_upd_total', n_tup_upd), ('n_tup_del_total', "
    "n_tup_del), ('n_tup_hot_upd_total', n_tup_hot_upd), ('n_live_tup', n_live_tup), "
    "('n_dead_tup', n_dead_tup), ('n_mod_since_analyze', n_mod_since_analyze), "
    "('vacuum_count_total', vacuum_count), ('analyze_count_total', analyze_count)) AS x(f, v) "
    "UNION ALL SELECT 'pg_stat_user_indexes_' || f, schemaname, relname, indexrelname, v FROM "
    "pg_stat_user_indexes, LATERAL (VALUES ('idx_scan_total', idx_scan), ('idx_tup_read_total', "
    "idx_tup_read), ('idx_tup_fetch_total', idx_tup_fetch)) AS x(f, v) "
    "UNION ALL SELECT f, schemaname, tablename, '', v FROM pg_tables, LATERAL (SELECT "
    "format('%I.%I', schemaname, tablename)::regclass AS r) t, LATERAL (VALUES "
    "('pg_table_size_bytes', pg_relation_size(t.r)), ('pg_table_total_size_bytes', "
    "pg_total_relation_size(t.r))) AS x(f, v) WHERE schemaname NOT IN ('pg_catalog', "
    "'information_schema')";

// The families compared, and the labels that name the entity of each after `database`.
const std::vector<std::string>& ComparedFamilies() {
  static const std::vector<std::string> kFamilies = {
      "pg_stat_user_tables_seq_scan_total",
      "pg_stat_user_tables_seq_tup_read_total",
      "pg_stat_user_tables_idx_scan_total",
      "pg_stat_user_tables_idx_tup_fetch_total",
      "pg_stat_user_tables_n_tup_ins_total",
      "pg_stat_user_tables_n_tup_upd_total",
      "pg_stat_user_tables_n_tup_del_total",
      "pg_stat_user_tables_n_tup_hot_upd_total",
      "pg_stat_user_tables_n_live_tup",
      "pg_stat_user_tables_n_dead_tup",
      "pg_stat_user_tables_n_mod_since_analyze",
      "pg_stat_user_tables_vacuum_count_total",
      "pg_stat_user_tables_analyze_count_total",
      "pg_stat_user_indexes_idx_scan_total",
      "pg_stat_user_indexes_idx_tup_read_total",
      "pg_stat_user_indexes_idx_tup_fetch_total",
      "pg_table_size_bytes",
      "pg_table_total_size_bytes",
  };
  return kFamilies;
}

std::string Key(const std::string& family, const std::string& database, const std::string& schema,
                const std::string& table, const std::string& index) {
  return family + "|" + database + "|" + schema + "|" + table + "|" + index;
}

// What psql reads in `database`, by Key.
std::map<std::string, double> Reading(rig::PgCluster& c, const std::string& database) {
  std::map<std::string, double> out;
  for (const auto& row : areas_test::PsqlRows(c.Psql(kReadingSQL, DbArg(database)))) {
    if (row.size() != 5) {
      ADD_FAILURE() << "a reading row of " << row.size() << " fields in " << database;
      continue;
    }
    out[Key(row[0], database, row[1], row[2], row[3])] = std::stod(row[4]);
  }
  return out;
}

// The compared families of a scrape, by Key.
std::map<std::string, double> Exported(const Gathered& g) {
  std::map<std::string, double> out;
  for (const std::string& family : ComparedFamilies()) {
    for (const auto& [labels, v] : g.Family(family)) {
      auto label = [&](const char* name) {
        auto it = labels.find(name);
        return it == labels.end() ? std::string("<none>") : it->second;
      };
      const std::string index = family.rfind("pg_stat_user_indexes_", 0) == 0 ? label("index") : "";
      out[Key(family, label("database"), label("schema"), label("table"), index)] = v;
    }
  }
  return out;
}

class EveryDatabaseE2E : public testing::TestWithParam<int> {};

TEST_P(EveryDatabaseE2E, EveryTableOfEveryDatabaseIsReadBetweenTwoReadingsOfIt) {
  auto c = StartCluster(GetParam());
  ASSERT_TRUE(c);
  std::vector<std::string> names;
  for (int i = 0; i < kDatabases; ++i) names.push_back(DatabaseName(i));
  MakeDatabases(*c, names);
  c->PsqlFlushing("INSERT INTO home SELECT generate_series(1, 5); SELECT count(*) FROM home");
  for (int i = 0; i < kDatabases; ++i) c->PsqlFlushing(Activity(i), DbArg(names[i]));
  for (int i = 0; i < kDatabases; ++i) {
    ASSERT_TRUE(c->WaitForStatistics(ActivitySeen(i), DbArg(names[i]))) << names[i];
  }
  ASSERT_TRUE(c->WaitForStatistics(
      "SELECT n_tup_ins = 5 AND seq_scan >= 1 FROM pg_stat_user_tables WHERE relname = 'home'"));

  std::vector<std::string> read = names;
  read.push_back(kConnected);
  auto exp = NewExporter(*c, All());
  ASSERT_TRUE(exp);
  std::map<std::string, std::map<std::string, double>> before, after;
  for (const std::string& db : read) before[db] = Reading(*c, db);
  const Gathered g(exp);
  ASSERT_TRUE(g.ok);
  for (const std::string& db : read) after[db] = Reading(*c, db);

  // The same entities in the scrape as in psql's readings, each between the two values.
  std::map<std::string, std::pair<double, double>> range;
  for (const std::string& db : read) {
    EXPECT_EQ(before[db].size(), after[db].size()) << db;
    for (const auto& [key, v] : before[db]) range[key] = {v, v};
    for (const auto& [key, v] : after[db]) {
      auto [it, made] = range.try_emplace(key, v, v);
      it->second.first = std::min(it->second.first, v);
      it->second.second = std::max(it->second.second, v);
    }
  }
  const auto exported = Exported(g);
  for (const auto& [key, v] : exported) {
    auto it = range.find(key);
    if (it == range.end()) {
      ADD_FAILURE() << "exported, not read by psql: " << key;
      continue;
    }
    EXPECT_GE(v, it->second.first) << key;
    EXPECT_LE(v, it->second.second) << key;
  }
  for (const auto& [key, r] : range) EXPECT_EQ(exported.count(key), 1u) << "not exported: " << key;
  // The counts of each database are its own.
  for (int i = 0; i < kDatabases; ++i) {
    EXPECT_EQ(g.Value("pg_stat_user_tables_n_tup_ins_total",
                      {{"database", names[i]}, {"schema", "app"}, {"table", "Orders"}}),
              20 + 3 * i)
        << names[i];
  }

  // Each database's sum is its own tables' total sizes.
  std::map<std::string, double> sums;
  for (const auto& [labels, v] : g.Family("pg_table_total_size_bytes")) {
    sums[labels.at("database")] += v;
  }
  EXPECT_EQ(g.Family("pg_table_size_total_bytes").size(), read.size());
  for (const std::string& db : read) {
    EXPECT_EQ(g.Value("pg_table_size_total_bytes", {{"database", db}}), sums[db]) << db;
    EXPECT_GT(sums[db], 0) << db;
  }
  // The database sizes are the instance's, as without reading every database.
  EXPECT_TRUE(g.Value("pg_database_size_bytes", {{"database", names[7]}}));

  // Every area delivered: the instance-wide ones under "", the per-table ones under their
  // database, the connected database's sizes instance-wide.
  for (const std::string& db : names) ExpectDatabaseRead(g, db);
  for (const char* area :
       {"info", "activity", "bgwriter", "database", "replication", "locks", "sizes"}) {
    EXPECT_EQ(g.Success(area, ""), 1) << area;
  }
  EXPECT_EQ(g.Success("user_tables", kConnected), 1);
  EXPECT_EQ(g.Success("user_indexes", kConnected), 1);
  EXPECT_EQ(g.Family("velmora_exporter_collector_success").size(), 9u + 3 * names.size());
  // Nothing is held open in the databases read.
  EXPECT_EQ(OtherDatabaseSessions(*c), "0");
}

INSTANTIATE_TEST_SUITE_P(Majors, EveryDatabaseE2E, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

}  // namespace
