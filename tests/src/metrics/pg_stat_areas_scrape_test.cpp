// The five areas through the real binary: one scrape over HTTP against a database whose names
// share keys and a server with a streaming standby.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "areas/builtin.h"
#include "rig/process.h"
#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/server/exporter_process.h"

namespace {

using areas_test::Cluster;

// Sample lines (not comments) of `family`, its name followed by "{" or a blank.
std::vector<std::string> SampleLines(const std::string& body, const std::string& family) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family + "{", 0) == 0 || line.rfind(family + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(PgStatAreasScrape, SharedKeysAndAStandbyScrapeCleanly) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "scrape_dup");
  c.Psql(
      "DROP SCHEMA IF EXISTS \"a.b\" CASCADE; DROP SCHEMA IF EXISTS a CASCADE;"
      "CREATE SCHEMA \"a.b\"; CREATE TABLE \"a.b\".c (x int PRIMARY KEY);"
      "CREATE SCHEMA a; CREATE TABLE a.\"b.c\" (x int PRIMARY KEY);"
      "CREATE INDEX i ON \"a.b\".c (x); CREATE INDEX i ON a.\"b.c\" (x);",
      "scrape_dup");
  auto standby = areas_test::StartTcpStandby(c);
  ASSERT_TRUE(standby);
  // A client session besides the exporter's, for the per-database, per-user and wait-event
  // counts: stock PostgreSQL counts client sessions only.
  auto other = areas_test::Open(c.Dsn("vx_trust"));
  ASSERT_TRUE(other && other->Ping().ok());

  testing_exporter::Options o;
  o.level = "debug";
  o.connection_yaml = "      dsn: \"" + c.Dsn("postgres", "", "scrape_dup") + "\"\n";
  testing_exporter::Exporter exporter(o);
  ASSERT_TRUE(exporter.WaitReady()) << exporter.Log();
  auto reply = rig::HttpGet(exporter.port(), "/metrics");
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& body = reply.body;

  EXPECT_EQ(SampleLines(body, "pg_stat_bgwriter_buffers_alloc_total").size(), 1u);
  EXPECT_EQ(SampleLines(body, "pg_stat_database_xact_commit_total").size(),
            std::stoul(c.Psql("SELECT count(*) FROM pg_database WHERE datname NOT IN "
                              "('template0', 'template1')")));
  EXPECT_TRUE(SampleLines(body, "pg_stat_database_xact_commit_total")[0].find("database=") !=
              std::string::npos);
  // The two tables named a.b.c make one set of samples; the indexes a.b.c.i likewise.
  auto tables = SampleLines(body, "pg_stat_user_tables_seq_scan_total");
  ASSERT_EQ(tables.size(), 1u) << body;
  EXPECT_TRUE(tables[0].find("schema=\"a.b\",table=\"c\"") != std::string::npos ||
              tables[0].find("schema=\"a\",table=\"b.c\"") != std::string::npos)
      << tables[0];
  EXPECT_EQ(SampleLines(body, "pg_stat_user_indexes_idx_scan_total").size(), 3u);

  auto total = SampleLines(body, "pg_stat_replication_total_replicas");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].substr(total[0].rfind(' ') + 1), "1");
  auto replay = SampleLines(body, "pg_stat_replication_replay_lag_seconds");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_NE(replay[0].find("application_name=\"standby1\",client_addr=\"127.0.0.1/32\","),
            std::string::npos)
      << replay[0];
  EXPECT_NE(replay[0].find("state=\"streaming\""), std::string::npos);
  auto start = SampleLines(body, "pg_stat_replication_backend_start_time");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(std::stod(start[0].substr(start[0].rfind(' ') + 1)),
            std::stod(c.Psql(
                "SELECT floor(extract(epoch FROM backend_start)) FROM pg_stat_replication")));

  // With tables, indexes and a standby the server has data for every family the service has.
  std::set<std::string> families;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      EXPECT_EQ(rest.substr(rest.find(' ')), " gauge") << line;
      families.insert(rest.substr(0, rest.find(' ')));
    }
  }
  std::set<std::string> every;
  for (auto area : areas::CoreAreas()) {
    for (const auto& name : areas_test::FamilyNames(area())) EXPECT_TRUE(every.insert(name).second);
  }
  EXPECT_EQ(families, every) << body;

  // A real scraper's checker must read the page; the fixed metric names draw naming lints
  // (_total and _count gauges, _ms), which are all it may report.
  rig::TempDir dir;
  auto file = dir.Write("metrics.txt", body);
  auto check = rig::Shell("promtool check metrics < " + file);
  std::istringstream problems(check.out + check.err);
  for (std::string line; std::getline(problems, line);) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.rfind("pg_", 0) == 0 && line.find(" should not ") != std::string::npos)
        << line;
  }
}

}  // namespace
