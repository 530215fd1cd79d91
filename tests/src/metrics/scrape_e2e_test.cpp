// Scrapes of the real program over loopback, against the workload cluster.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "areas1_workload.h"

namespace {

using namespace areas1_test;

// Starts a fresh exporter process for each test, with its own port, config and log file, and
// scrapes it over HTTP. SetUp launches the binary and waits until it answers, and TearDown stops
// it, while the workload cluster behind it is shared by the whole program. The tests check exact
// sample lines and the order of the debug log, compare two simultaneous scrapes with one made
// alone, and pass a page to promtool. Several expected values depend on the sessions that the
// workload keeps open.
class ScrapeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = Workload::Get().cluster();
    port_ = rig::FreePort();
    log_ = dir_.File("exporter.log");
    std::string cfg = dir_.Write(
        "c.yaml", fmt::format("log:\n  level: debug\n  log_path: {}\n"
                              "address: 127.0.0.1\nport: {}\nmetricsPath: /metrics\n"
                              "instances:\n  - name: e2e\n    connection:\n"
                              "      host: 127.0.0.1\n      port: {}\n      user: postgres\n"
                              "      dbname: postgres\n      sslmode: disable\n",
                              log_, port_, c.port()));
    proc_ = std::make_unique<rig::Process>(
        rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir_.path(), {}});
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so a process
    // that never answers is stopped as well.
    ASSERT_TRUE(rig::Process::WaitFor([&] { return rig::HttpGet(port_, "/").ok; },
                                      std::chrono::seconds(30)))
        << proc_->Stderr();
    // The uri label expected on the page; only the port differs between clusters, so the rest is
    // fixed text.
    uri_ = "postgres:******//127.0.0.1:" + std::to_string(c.port()) + "/postgres";
  }
  void TearDown() override {
    if (proc_) proc_->Stop();
  }

  // The "# TYPE" lines of a text exposition: one per family.
  static std::set<std::string> Families(const std::string& body) {
    std::set<std::string> out;
    size_t pos = 0;
    while ((pos = body.find("# TYPE ", pos)) != std::string::npos) {
      size_t end = body.find('\n', pos);
      // 7 is the length of "# TYPE ", so an entry holds name and type, such as "pg_up gauge".
      out.insert(body.substr(pos + 7, end - pos - 7));
      pos = end;
    }
    return out;
  }

  // Destroyed after the process, which is declared last, because the config and log are in here.
  rig::TempDir dir_;
  std::string log_, uri_;
  int port_ = 0;
  std::unique_ptr<rig::Process> proc_;
};

TEST_F(ScrapeE2ETest, ScrapeServesTheFourAreasAndLogsTheNineInOrder) {
  auto r = rig::HttpGet(port_, "/metrics");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"],
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  const std::string base = "instance=\"e2e\"";
  // The page writes labels in alphabetical order, so uri comes after schema, table or state
  // although the samples carry it second.
  const std::string uri = "uri=\"" + uri_ + "\"";
  // One string for help, type and sample also checks that the three lines follow each other
  // directly.
  EXPECT_NE(r.body.find("# HELP pg_up Whether the Velmora instance is up.\n# TYPE pg_up gauge\n"
                        "pg_up{" +
                        base + "," + uri + "} 1\n"),
            std::string::npos)
      << r.body.substr(0, 2000);
  EXPECT_NE(r.body.find("pg_table_size_bytes{" + base + ",schema=\"Sales\",table=\"Orders\"," +
                        uri + "} "),
            std::string::npos);
  // The one such session is the workload's lock holder; another session left idle in a transaction
  // would change the count and fail this.
  EXPECT_NE(
      r.body.find("pg_stat_activity_connections_idle_in_transaction{" + base + "," + uri + "} 1\n"),
      std::string::npos);
  // The one waiting lock is the advisory lock that the vx_waiter session asks for and the holder
  // keeps.
  EXPECT_NE(r.body.find("pg_locks_by_state{" + base + ",state=\"waiting\"," + uri + "} 1\n"),
            std::string::npos);

  // The debug log of that scrape: the nine areas, each start line before its end line.
  std::string log = rig::ReadFile(log_);
  const char* order[] = {
      "Collecting Velmora info metrics",
      "Info metrics collection completed in ",
      "Collecting pg_stat_activity metrics",
      "Activity metrics collection completed in ",
      "Collecting pg_stat_bgwriter metrics",
      "Bgwriter metrics collection completed in ",
      "Collecting pg_stat_database metrics",
      "Database metrics collection completed in ",
      "Collecting pg_stat_user_tables metrics",
      "User tables metrics collection completed in ",
      "Collecting pg_stat_user_indexes metrics",
      "User indexes metrics collection completed in ",
      "Collecting pg_stat_replication metrics",
      "Replication metrics collection completed in ",
      "Collecting pg_locks metrics",
      "Locks metrics collection completed in ",
      "Collecting size metrics",
      "Size metrics collection completed in ",
      "Velmora metrics collection completed successfully in ",
  };
  // "]:  " ends the log prefix, so a text matches only where a message begins, not in the middle
  // of one.
  size_t pos = log.find("]:  Starting Velmora metrics collection\n");
  ASSERT_NE(pos, std::string::npos) << log.substr(0, 2000);
  for (const char* line : order) {
    // Searching on from the previous hit turns the list into an order check: each message must
    // come after the one before it.
    size_t next = log.find(std::string("]:  ") + line, pos);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line;
    pos = next;
  }
}

TEST_F(ScrapeE2ETest, TwoConcurrentScrapesBothGetCompleteOutputs) {
  auto alone = rig::HttpGet(port_, "/metrics");
  ASSERT_EQ(alone.status, 200);
  auto families = Families(alone.body);
  // A floor for the reference page: without it, pages that all lacked their families would compare
  // equal below.
  EXPECT_GE(families.size(), 40u);

  // launch::async forces a thread for each request; the default policy may put the call off until
  // get(), and the scrapes would then run one after the other.
  auto a = std::async(std::launch::async, [&] { return rig::HttpGet(port_, "/metrics"); });
  auto b = std::async(std::launch::async, [&] { return rig::HttpGet(port_, "/metrics"); });
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
    // Names and types are compared, not values, which may differ from scrape to scrape.
    EXPECT_EQ(Families(r.body), families);
    EXPECT_NE(r.body.find("table=\"Orders\""), std::string::npos);
  }
}

TEST_F(ScrapeE2ETest, PromtoolReadsTheOutput) {
  auto r = rig::HttpGet(port_, "/metrics");
  ASSERT_EQ(r.status, 200);
  auto check = rig::RunCommand({"promtool", "check", "metrics"}, {}, r.body);
  // promtool also lints the names; the service's names are fixed, so naming findings (a line
  // that begins with the family name) are allowed, and anything else, such as a parse error,
  // fails.
  std::string out = check.out + check.err;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // The last line may come without a newline; it then ends at the end of the output, and pos
    // moves past it to stop the loop.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (!line.empty()) {
      // This configuration leaves exporter_metrics out, so findings are expected on pg_ names
      // alone.
      EXPECT_EQ(line.rfind("pg_", 0), 0u) << line;
      EXPECT_NE(line.find("should not"), std::string::npos) << line;
    }
    pos = end + 1;
  }
}

}  // namespace
