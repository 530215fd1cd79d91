// The shipped Grafana dashboard and Prometheus rules against a real scrape: the program, with
// every area and its scrape health on, serves a primary (with a streaming standby, a replication
// slot and a user table with an index) and that standby; the families of the two pages must
// be all the dashboard and the rules ask for, and all of them must be on the dashboard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "rig/pg_cluster.h"
#include "rig/pg_standby.h"
#include "rig/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kSource = VX_SOURCE_DIR;

// The program on one server, as the monitoring role, with every area.
class Exporter {
 public:
  explicit Exporter(int pg_port) {
    port_ = rig::FreePort();
    const std::string cfg = dir_.Write(
        "c.yaml", fmt::format("log:\n  level: info\n  log_path: {}\n"
                              "address: 127.0.0.1\nport: {}\n"
                              "exporter_metrics: true\nextended_areas: true\n"
                              "instances:\n  - name: packaged\n    connection:\n"
                              "      host: 127.0.0.1\n      port: {}\n      user: vx_monitor\n"
                              "      password: mon-secret\n"
                              "      dbname: postgres\n      sslmode: disable\n",
                              dir_.File("exporter.log"), port_, pg_port));
    proc_ = std::make_unique<rig::Process>(
        rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir_.path(), {}});
    ready_ = rig::Process::WaitFor([&] { return rig::HttpGet(port_, "/").ok; }, 30s);
  }
  ~Exporter() { proc_->Stop(); }
  bool ready() const { return ready_; }
  rig::HttpResponse Scrape() { return rig::HttpGet(port_, "/metrics"); }

 private:
  rig::TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<rig::Process> proc_;
};

// The family names of a text page, from its TYPE lines.
std::set<std::string> Families(const std::string& body) {
  std::set<std::string> out;
  const std::string mark = "# TYPE ";
  for (size_t pos = body.find(mark); pos != std::string::npos; pos = body.find(mark, pos)) {
    pos += mark.size();
    out.insert(body.substr(pos, body.find(' ', pos) - pos));
  }
  return out;
}

TEST(Packaging, DashboardAndRulesMatchTheServedFamilies) {
  // A safe WAL size is reported only when max_slot_wal_keep_size bounds what slots keep.
  rig::PgOptions options;
  options.conf = {"max_slot_wal_keep_size = 1GB"};
  auto primary = rig::PgCluster::Start(options);
  ASSERT_TRUE(primary);
  primary->Psql(
      "CREATE TABLE orders (id int PRIMARY KEY, note text);"
      "INSERT INTO orders SELECT g, 'n' FROM generate_series(1, 100) g;"
      "SELECT pg_create_physical_replication_slot('spare', true);");
  auto standby = rig::PgStandby::Start(*primary);
  ASSERT_TRUE(standby);
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] { return primary->Psql("SELECT count(*) FROM pg_stat_replication") == "1"; }, 30s));

  // A client session besides the exporter's, for the per-database, per-user and wait-event
  // counts: stock PostgreSQL counts client sessions only.
  rig::Process other(rig::Process::Options{
      {"psql", "-X", "-q", "-h", primary->socket_dir(), "-p", std::to_string(primary->port()), "-U",
       "postgres", "-d", "postgres", "-c", "SELECT pg_sleep(3600)"},
      {},
      "",
      {}});
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return primary->Psql(
                   "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                   "'client backend' AND pid <> pg_backend_pid()") == "1";
      },
      30s));

  std::set<std::string> served;
  for (int port : {primary->port(), standby->port()}) {
    Exporter exporter(port);
    ASSERT_TRUE(exporter.ready()) << port;
    const rig::HttpResponse page = exporter.Scrape();
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_NE(page.body.find("pg_up{"), std::string::npos) << page.body;
    const std::set<std::string> families = Families(page.body);
    served.insert(families.begin(), families.end());
  }
  // The families only a standby or a primary with replicas and slots serves are in.
  for (const char* f :
       {"pg_recovery_replay_delay_seconds", "pg_stat_replication_replay_lag_seconds",
        "pg_replication_slot_safe_wal_size_bytes", "pg_stat_user_indexes_idx_scan_total"}) {
    EXPECT_EQ(served.count(f), 1u) << f;
  }

  rig::TempDir dir;
  std::string names;
  for (const auto& f : served) names += f + "\n";
  const rig::RunResult r = rig::RunCommand(
      {"python3", kSource + "/tests/packaging/dashboard_check.py",
       kSource + "/packaging/grafana/velmora-exporter.json",
       kSource + "/packaging/prometheus/velmora-exporter.rules.yml", dir.Write("names", names)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // With no fault the report is its summary line alone.
  EXPECT_EQ(r.out.rfind("0 faults in ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(fmt::format("against {} served families", served.size())), std::string::npos)
      << r.out;
}

}  // namespace
