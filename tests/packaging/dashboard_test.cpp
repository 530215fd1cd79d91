// The shipped Grafana dashboard and Prometheus rules against a real scrape: the program, with
// every area and its scrape health on, serves a primary (with a streaming standby, a replication
// slot and a user table with an index) and that standby; the families of the two pages must
// be all the dashboard and the rules ask for, and all of them must be on the dashboard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "rig/process.h"
#include "support/every_family.h"

namespace {

const std::string kSource = VX_SOURCE_DIR;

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
  auto servers = support::EveryFamilyServers::Start();
  ASSERT_TRUE(servers);

  std::set<std::string> served;
  for (int port : {servers->primary().port(), servers->standby().port()}) {
    support::EveryAreaExporter exporter(port);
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
