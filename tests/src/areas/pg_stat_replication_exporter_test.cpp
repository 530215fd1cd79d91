/*
 * Collects from the pg_stat_replication exporter without a standby and then with one streaming
 * standby. Both tests build the exporter over a connection to the postgres database and examine
 * the samples gathered in a sink. The total must be there in both cases, while the lag and start
 * time samples come with a standby's record.
 */
#include "areas/pg_stat_replication.h"

#include <gtest/gtest.h>

#include "src/areas/declared.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;

TEST(PgStatReplicationExporter, WithoutAStandbyOnlyTheZeroTotal) {
  auto& c = Cluster();
  // A standby still attached to the cluster would add samples of its own, so the test stops here
  // unless there is none.
  ASSERT_EQ(c.Psql("SELECT count(*) FROM pg_stat_replication"), "0");
  auto e = areas::Declare<areas::kReplicationArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);
  ASSERT_EQ(sink.samples.size(), 1u);
  const auto& s = sink.samples[0];
  EXPECT_EQ(s.desc->name, "pg_stat_replication_total_replicas");
  EXPECT_EQ(s.desc->label_names, (std::vector<std::string>{"instance", "uri"}));
  EXPECT_EQ(s.label_values,
            (std::vector<std::string>{areas_test::kTestInstance, areas_test::kTestUri}));
  EXPECT_EQ(s.value, 0);
}

TEST(PgStatReplicationExporter, AStreamingStandbyGivesEachOfItsFamiliesAndTheTotal) {
  auto& c = Cluster();
  auto standby = areas_test::StartTcpStandby(c);
  ASSERT_TRUE(standby);
  // backend_start stays fixed while the connection lives, so a value read before the scrape can be
  // compared exactly. With no row, psql's empty text would make std::stod throw.
  auto started =
      std::stod(c.Psql("SELECT floor(extract(epoch FROM backend_start)) FROM pg_stat_replication"));
  auto e = areas::Declare<areas::kReplicationArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);

  // The total first, then one sample of each family of the standby's record.
  std::vector<std::string> names;
  for (const auto& s : sink.samples) names.push_back(s.desc->name);
  // Comparing vectors checks order and repetition as well as the names.
  EXPECT_EQ(names, areas_test::FamilyNames(areas::Declare<areas::kReplicationArea>()));
  // Find takes the labels without instance and uri, so the total is looked up with an empty list.
  const auto* total = sink.Find("pg_stat_replication_total_replicas", {});
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->value, 1);
  const std::vector<std::string> lag_labels = {"instance", "uri", "application_name", "client_addr",
                                               "state"};
  // Lags change between two reads, so they are held to a range of 0 up to 60 seconds rather than
  // to a value from psql.
  for (const char* lag : {"write", "flush", "replay"}) {
    const std::string name = std::string("pg_stat_replication_") + lag + "_lag_seconds";
    const auto* s = sink.Find(name, {"standby1", "127.0.0.1/32", "streaming"});
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->desc->label_names, lag_labels);
    EXPECT_EQ(s->label_values,
              (std::vector<std::string>{areas_test::kTestInstance, areas_test::kTestUri, "standby1",
                                        "127.0.0.1/32", "streaming"}));
    EXPECT_GE(s->value, 0);
    EXPECT_LT(s->value, 60);
  }
  // The start time carries no state label, hence two values here against three for the lags.
  const auto* start =
      sink.Find("pg_stat_replication_backend_start_time", {"standby1", "127.0.0.1/32"});
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->desc->label_names,
            (std::vector<std::string>{"instance", "uri", "application_name", "client_addr"}));
  EXPECT_EQ(start->label_values,
            (std::vector<std::string>{areas_test::kTestInstance, areas_test::kTestUri, "standby1",
                                      "127.0.0.1/32"}));
  EXPECT_EQ(start->value, started);
}

}  // namespace
