// Every area through the real program on each PostgreSQL major of the rig, as the monitoring
// role (SCRAM, pg_monitor only), on the workload cluster with a streaming standby and a replication
// slot: every area delivers, no statement fails, and the connections counted are the server's
// client sessions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "areas/builtin.h"
#include "areas1_workload.h"
#include "src/server/exporter_process.h"

namespace {

using namespace areas1_test;

// The value of each sample line of `family`, by its labels.
std::map<std::string, double> Samples(const std::string& body, const std::string& family) {
  std::map<std::string, double> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family + "{", 0) != 0 && line.rfind(family + " ", 0) != 0) continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(family.size(), blank - family.size())] = std::stod(line.substr(blank + 1));
  }
  return out;
}

class MajorsE2E : public testing::TestWithParam<int> {};

TEST_P(MajorsE2E, EveryAreaDeliversWithoutAFailedStatement) {
  auto& c = Workload::Get(GetParam()).cluster();
  auto standby = areas_test::StartTcpStandby(c);
  ASSERT_TRUE(standby);
  c.Psql(
      "SELECT pg_create_physical_replication_slot('vx_majors_slot', true) WHERE NOT EXISTS "
      "(SELECT 1 FROM pg_replication_slots WHERE slot_name = 'vx_majors_slot')");
  c.Psql("CHECKPOINT");

  testing_exporter::Options o;
  o.level = "debug";
  o.extra_yaml = "exporter_metrics: true\nextended_areas: true\n";
  o.connection_yaml = "      host: 127.0.0.1\n      port: " + std::to_string(c.port()) +
                      "\n      user: vx_scram\n      password: scram-secret\n"
                      "      dbname: postgres\n      sslmode: disable\n";
  testing_exporter::Exporter exporter(o);
  ASSERT_TRUE(exporter.WaitReady()) << exporter.Log();
  auto reply = rig::HttpGet(exporter.port(), "/metrics");
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Every client session but psql's own, the exporter's included.
  const double clients = std::stod(
      c.Psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
             "pid != pg_backend_pid()"));

  auto success = Samples(reply.body, "velmora_exporter_collector_success");
  ASSERT_EQ(success.size(), areas::CoreAreas().size() + areas::ExtendedAreas().size())
      << reply.body;
  for (const auto& [labels, v] : success) EXPECT_EQ(v, 1) << labels;
  const auto current = Samples(reply.body, "pg_connections_current");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current.begin()->second, clients);
  EXPECT_EQ(Samples(reply.body, "pg_backends_waiting").begin()->second, 1)
      << "the session waiting for the held lock";
  EXPECT_EQ(Samples(reply.body, "pg_stat_replication_write_lag_seconds").size(), 1u) << reply.body;
  EXPECT_EQ(Samples(reply.body, "pg_replication_slot_active").size(), 1u) << reply.body;

  const std::string log = exporter.Log();
  EXPECT_NE(log.find("Successfully collected bgwriter stats"), std::string::npos) << log;
  for (const char* bad : {"does not exist", "not supported", "Failed to", "query failed",
                          "execution failed", "permission denied"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n--- log:\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, MajorsE2E, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

}  // namespace
