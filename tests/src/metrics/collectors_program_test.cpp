// The real program with a collectors file, over loopback: a collector's rows become its
// families beside the built-in ones with its health, and with the server up a statement the
// server refuses, or one that lacks a declared column, stops the start-up naming file and line
// before anything runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <string>

#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace {

// Runs the exporter binary as a child process against a live PostgreSQL cluster and judges it from
// outside, by its HTTP pages, exit status and stderr. The cluster is shared by the suite, while
// each test has its own directory and port. A test passes collector YAML to Config, which writes
// the collectors file and the main configuration naming it, then starts the binary with the
// returned path. Config reads the cluster's port, so a test must first assert that the cluster
// started.
class CollectorsProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = rig::PgCluster::Start().release();
    if (cluster_) cluster_->Psql("CREATE TABLE kept (id int); INSERT INTO kept VALUES (1), (2)");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // The configuration naming one collectors file holding `collector` (one entry, indented).
  std::string Config(const std::string& collector) {
    const std::string file = dir_.Write("mine.yaml", "collectors:\n" + collector);
    ::chmod(file.c_str(), 0644);
    return dir_.Write(
        "c.yaml",
        fmt::format("log:\n  level: debug\n  log_path: {}\naddress: 127.0.0.1\nport: {}\n"
                    "metricsPath: /metrics\nexporter_metrics: true\ncollectors: [mine.yaml]\n"
                    "instances:\n  - name: col\n    connection:\n      host: 127.0.0.1\n"
                    "      port: {}\n      user: postgres\n      dbname: postgres\n"
                    "      sslmode: disable\n",
                    dir_.File("exporter.log"), port_, cluster_->port()));
  }

  static rig::PgCluster* cluster_;
  rig::TempDir dir_;
  int port_ = rig::FreePort();
};
rig::PgCluster* CollectorsProgram::cluster_ = nullptr;

TEST_F(CollectorsProgram, RowsBecomeFamiliesWithTheirHealth) {
  ASSERT_TRUE(cluster_);
  // Kind a comes twice, with depths 3 and 9: the scrape must show 3 and one dropped row. The depth
  // column takes its family name from collector and column, app_queue_depth, while jobs is given
  // its full name.
  const std::string cfg = Config(
      "  - name: app_queue\n"
      "    query: SELECT kind, depth FROM (VALUES ('a', 3), ('b', 5), ('a', 9)) AS q(kind, depth)\n"
      "    metrics:\n"
      "      - {column: kind, usage: label}\n"
      "      - {column: depth, usage: gauge, help: Jobs waiting.}\n"
      "  - name: app_done\n"
      "    query: SELECT 7::bigint AS jobs\n"
      "    metrics:\n"
      "      - {column: jobs, usage: counter, name: app_done_jobs_total}\n");
  rig::Process proc(
      rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir_.path(), {}});
  // Polling "/" shows that the server is listening without requesting /metrics before the request
  // under test.
  ASSERT_TRUE(
      rig::Process::WaitFor([&] { return rig::HttpGet(port_, "/").ok; }, std::chrono::seconds(30)))
      << proc.Stderr();
  auto r = rig::HttpGet(port_, "/metrics");
  ASSERT_EQ(r.status, 200);
  // The label carries the database's port, not port_, on which the exporter itself listens.
  const std::string uri = fmt::format("postgres:******//127.0.0.1:{}/postgres", cluster_->port());
  // The first row of a label set wins; the repeated one is counted.
  for (const std::string& line :
       {fmt::format("app_queue_depth{{instance=\"col\",kind=\"a\",uri=\"{}\"}} 3", uri),
        fmt::format("app_queue_depth{{instance=\"col\",kind=\"b\",uri=\"{}\"}} 5", uri),
        fmt::format("velmora_exporter_collector_success{{area=\"app_queue\",instance=\"col\","
                    "uri=\"{}\"}} 1",
                    uri),
        fmt::format("velmora_exporter_collector_dropped_rows{{area=\"app_queue\",instance=\"col\","
                    "uri=\"{}\"}} 1",
                    uri),
        std::string("# HELP app_queue_depth Jobs waiting."),
        std::string("# TYPE app_done_jobs_total counter"),
        fmt::format("app_done_jobs_total{{instance=\"col\",uri=\"{}\"}} 7", uri),
        std::string("pg_up{")}) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line;
  }
  proc.Stop();
}

TEST_F(CollectorsProgram, StatementsTheServerRefusesStopTheStartUp) {
  ASSERT_TRUE(cluster_);
  struct Case {
    const char* name;
    const char* query;
    const char* said;  // in the message after file and line
  } cases[] = {
      {"two statements", "'SELECT 1 AS depth; DELETE FROM kept'",
       "cannot insert multiple commands into a prepared statement"},
      {"a column missing", "SELECT 1 AS other", "the statement returns no column depth"},
      {"no such table", "SELECT depth FROM no_such_table", "no_such_table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg =
        Config(fmt::format("  - name: refused\n    query: {}\n    metrics:\n"
                           "      - {{column: depth, usage: gauge}}\n",
                           c.query));
    rig::Process proc(
        rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir_.path(), {}});
    // An empty status means the program was still running after 30 seconds, so it is asserted
    // before being dereferenced.
    const auto status = proc.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string err = proc.Stderr();
    EXPECT_NE(
        err.find("collectors file " + dir_.File("mine.yaml") + ": line 2: collector refused: "),
        std::string::npos)
        << err;
    // The server's own wording is matched only in part: for the missing table its name is enough.
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
  // The set-up inserted two rows; had the DELETE of the first case run, the count would be 0.
  EXPECT_EQ(cluster_->Psql("SELECT count(*) FROM kept"), "2");
}

}  // namespace
