// The real program with the per_database keys, over loopback: the configuration reaches the
// scrape, the excluded database stays out, every database's tables carry their database, the
// health families carry it too, and a real scraper's parser (promtool) takes the page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <regex>
#include <set>
#include <string>

#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace {

// The `database` values of the samples of `family` whose `table` label is `table`.
std::set<std::string> DatabasesOf(const std::string& body, const std::string& family,
                                  const std::string& table) {
  std::set<std::string> out;
  const std::regex line("^" + family + R"(\{([^}]*)\} )");
  const std::regex db(R"re(database="([^"]*)")re");
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    const std::string l = body.substr(pos, end - pos);
    std::smatch m, d;
    if (std::regex_search(l, m, line) &&
        m[1].str().find("table=\"" + table + "\"") != std::string::npos &&
        std::regex_search(l, d, db)) {
      out.insert(d[1].str());
    }
    pos = end + 1;
  }
  return out;
}

TEST(PerDatabaseProgram, KeysReachTheScrape) {
  auto c = rig::PgCluster::Start();
  ASSERT_TRUE(c);
  for (const char* name : {"app", "billing", "reports"}) {
    c->Psql(fmt::format("CREATE DATABASE {}", name));
    c->Psql("CREATE TABLE shared_name (id int PRIMARY KEY); INSERT INTO shared_name VALUES (1)",
            name);
  }
  c->Psql("CREATE TABLE shared_name (id int PRIMARY KEY)");
  rig::TempDir dir;
  const int port = rig::FreePort();
  // A collector of each database, beside the built-in areas.
  const std::string mine =
      dir.Write("mine.yaml",
                "collectors:\n  - name: mine\n    scope: each_database\n"
                "    query: SELECT count(*) AS shared FROM pg_class WHERE relname = 'shared_name'\n"
                "    metrics:\n      - {column: shared, usage: gauge}\n");
  ::chmod(mine.c_str(), 0644);
  const std::string cfg = dir.Write(
      "c.yaml", fmt::format("log:\n  level: debug\n  log_path: {}\naddress: 127.0.0.1\nport: {}\n"
                            "metricsPath: /metrics\nexporter_metrics: true\nper_database: all\n"
                            "per_database_exclude: ['^rep']\ncollectors: [mine.yaml]\n"
                            "instances:\n  - name: pdb\n    connection:\n      host: 127.0.0.1\n"
                            "      port: {}\n      user: postgres\n      dbname: postgres\n"
                            "      sslmode: disable\n",
                            dir.File("exporter.log"), port, c->port()));
  rig::Process proc(
      rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir.path(), {}});
  ASSERT_TRUE(
      rig::Process::WaitFor([&] { return rig::HttpGet(port, "/").ok; }, std::chrono::seconds(30)))
      << proc.Stderr();
  auto r = rig::HttpGet(port, "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;

  const std::set<std::string> want{"app", "billing", "postgres"};
  for (const char* family :
       {"pg_stat_user_tables_seq_scan_total", "pg_table_size_bytes", "pg_table_total_size_bytes"}) {
    EXPECT_EQ(DatabasesOf(r.body, family, "shared_name"), want) << family;
  }
  EXPECT_EQ(DatabasesOf(r.body, "pg_stat_user_indexes_idx_scan_total", "shared_name"), want);
  for (const char* db : {"app", "billing", "postgres"}) {
    EXPECT_NE(r.body.find(fmt::format("pg_table_size_total_bytes{{database=\"{}\",instance=", db)),
              std::string::npos)
        << db;
    EXPECT_NE(r.body.find(fmt::format("area=\"user_tables\",database=\"{}\"", db)),
              std::string::npos)
        << db;
  }
  // The collector ran in every database read, its samples and health labelled with it.
  for (const char* db : {"app", "billing", "postgres"}) {
    EXPECT_NE(r.body.find(fmt::format("mine_shared{{database=\"{}\",instance=\"pdb\",", db)),
              std::string::npos)
        << db;
    EXPECT_NE(r.body.find(fmt::format("velmora_exporter_collector_success{{area=\"mine\","
                                      "database=\"{}\",instance=\"pdb\"",
                                      db)),
              std::string::npos)
        << db;
  }
  // The instance-wide areas' health carries an empty database; the other databases' sizes theirs.
  EXPECT_NE(r.body.find("area=\"locks\",database=\"\""), std::string::npos);
  EXPECT_NE(r.body.find("area=\"sizes\",database=\"app\""), std::string::npos);
  // The excluded database is in the instance-wide families only, never in a per-table one.
  for (size_t pos = 0; (pos = r.body.find("database=\"reports\"", pos)) != std::string::npos;
       ++pos) {
    const size_t start = r.body.rfind('\n', pos) + 1;
    const std::string l = r.body.substr(start, r.body.find('\n', pos) - start);
    EXPECT_TRUE(l.rfind("pg_stat_user_", 0) != 0 && l.rfind("pg_table_", 0) != 0 &&
                l.rfind("velmora_exporter_", 0) != 0)
        << l;
  }
  EXPECT_NE(r.body.find("pg_database_size_bytes{database=\"reports\",instance=\"pdb\""),
            std::string::npos);

  auto check = rig::RunCommand({"promtool", "check", "metrics"}, {}, r.body);
  // Its lint findings on the service's fixed names aside, nothing is wrong with the page.
  EXPECT_EQ((check.out + check.err).find("error"), std::string::npos) << check.out << check.err;
  proc.Stop();
}

}  // namespace
