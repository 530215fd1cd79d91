// An instance the exporter cannot reach or log in to, against a real PostgreSQL 15: every area
// reports failure and sends what it sends for a missing view, no area takes the failure for a
// missing view, and a scrape costs the server one failed log-in, not one per statement.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "areas/pg_stat_bgwriter.h"
#include "areas1_workload.h"
#include "lib/velmora/server_log.h"
#include "metrics/velmora_exporter.h"
#include "src/areas/declared.h"

namespace metrics {
namespace {

using namespace areas1_test;
using namespace std::chrono_literals;

const std::vector<std::string> kAllAreas = {
    "info",         "activity",          "bgwriter", "database", "user_tables",
    "user_indexes", "replication",       "locks",    "sizes",    "wraparound",
    "wal",          "replication_slots", "recovery"};

class ScrapeSink : public VectorSink {
 public:
  ScrapeSink() { set_deadline(base::Deadline::After(30s)); }
  double Success(const std::string& area) const {
    const auto* s = Find("velmora_exporter_collector_success", {area});
    return s ? s->value : -1;
  }
  // The families sent whose names begin with `prefix`, each with how many samples.
  std::map<std::string, size_t> Families(const std::string& prefix) const {
    std::map<std::string, size_t> out;
    for (const auto& s : samples) {
      if (s.desc->name.rfind(prefix, 0) == 0) ++out[s.desc->name];
    }
    return out;
  }
};

std::unique_ptr<VelmoraExporter> NewExporter(const std::string& dsn) {
  return std::make_unique<VelmoraExporter>(
      areas::AreaContext{areas_test::Open(dsn), kInstance, kUri}, VelmoraExporter::Clock(),
      SelfMetrics{true, "9.9.9", "abc123"}, true);
}

TEST(UnreachableInstanceTest, EveryAreaFailsAndSendsWhatAMissingViewSends) {
  struct Case {
    const char* name;
    bool stop;  // stop the server first
    std::string user, password;
  } cases[] = {
      {"server stopped", true, "postgres", ""},
      {"log-in refused", false, "vx_md5", "not-the-password"},
  };
  // One sample of each of the background writer's families.
  std::map<std::string, size_t> bgwriter_families;
  for (const auto& name : areas_test::FamilyNames(areas::Declare<areas::kBgwriterArea>())) {
    bgwriter_families[name] = 1;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = rig::PgCluster::Start();
    ASSERT_TRUE(cluster);
    if (c.stop) cluster->Stop();
    auto exp = NewExporter(cluster->Dsn(c.user, c.password) + " application_name=" + kExporterApp);

    ScrapeSink sink;
    const size_t mark = LogCapture::Get().Mark();
    exp->Collect(sink);
    const auto msgs = Messages(mark);
    const std::string log = fmt::format("{}", fmt::join(msgs, "\n"));

    for (const auto& area : kAllAreas) EXPECT_EQ(sink.Success(area), 0) << area;
    EXPECT_EQ(Single(sink, "pg_up"), 0);
    // The missing-view values: the background writer's zeros, no replicas, the lock totals
    // and the size sums; nothing per database, table or index.
    EXPECT_EQ(sink.Families("pg_stat_bgwriter_"), bgwriter_families);
    EXPECT_EQ(sink.Families("pg_stat_replication_"),
              (std::map<std::string, size_t>{{"pg_stat_replication_total_replicas", 1}}));
    EXPECT_EQ(
        sink.Families("pg_locks_"),
        (std::map<std::string, size_t>{
            {"pg_locks_granted_total", 1}, {"pg_locks_total", 1}, {"pg_locks_waiting_total", 1}}));
    EXPECT_EQ(sink.Families("pg_database_size"),
              (std::map<std::string, size_t>{{"pg_database_size_total_bytes", 1}}));
    EXPECT_EQ(sink.Families("pg_table_"),
              (std::map<std::string, size_t>{{"pg_table_size_total_bytes", 1}}));
    for (const char* none :
         {"pg_stat_database_", "pg_stat_user_tables_", "pg_stat_user_indexes_", "pg_tablespace_"}) {
      EXPECT_TRUE(sink.Families(none).empty()) << none;
    }
    for (const auto& s : sink.samples) {
      if (s.desc->name.rfind("velmora_exporter_", 0) != 0) {
        EXPECT_EQ(s.value, 0) << s.desc->name;
      }
    }

    // Each area tells the failure of its statement once, and takes it for no missing view.
    for (const char* line :
         {"Full bgwriter query failed: ", "Failed to execute pg_stat_user_indexes query: ",
          "Failed to execute pg_stat_replication query: ", "Failed to query locks by type: "}) {
      EXPECT_EQ(CountPrefix(msgs, line), 1u) << line << "\n" << log;
    }
    EXPECT_EQ(CountPrefix(msgs, "Full query execution failed: "), 2u) << log;
    for (const auto& m : msgs) {
      EXPECT_EQ(m.find("does not exist"), std::string::npos) << m;
      EXPECT_EQ(m.find("ompatible"), std::string::npos) << m;  // no compatible path either
    }
  }
}

TEST(UnreachableInstanceTest, AWrongPasswordCostsOneFailedLogInPerScrape) {
  auto cluster = rig::PgCluster::Start(velmora_test::LoggedOptions());
  ASSERT_TRUE(cluster);
  velmora_test::ServerLog server_log(*cluster);

  exporter::Config cfg;
  exporter::InstanceConfig inst;
  inst.Name = kInstance;
  inst.Connection.Host = "127.0.0.1";
  inst.Connection.Port = cluster->port();
  inst.Connection.User = "vx_md5";
  inst.Connection.Password = "not-the-password";
  inst.Connection.DBName = "postgres";
  inst.Connection.SSLMode = "disable";
  cfg.Instances.push_back(inst);
  cfg.Options.ExporterMetrics = true;
  auto exp = NewVelmoraExporterFromConfig(cfg);
  ASSERT_TRUE(exp);
  ASSERT_TRUE(server_log.Settle());
  const size_t at_start = server_log.FatalLines();
  EXPECT_EQ(at_start, 1u) << "the start-up ping logs in once\n" << server_log.Text();

  constexpr size_t kScrapes = 5;
  for (size_t i = 0; i < kScrapes; ++i) {
    ScrapeSink sink;
    exp->Collect(sink);
    EXPECT_EQ(Single(sink, "pg_up"), 0);
    for (size_t a = 0; a < 9; ++a) EXPECT_EQ(sink.Success(kAllAreas[a]), 0) << kAllAreas[a];
  }
  ASSERT_TRUE(server_log.Settle());
  EXPECT_EQ(server_log.FatalLines() - at_start, kScrapes) << server_log.Text();
  EXPECT_NE(server_log.Text().find("password authentication failed for user \"vx_md5\""),
            std::string::npos);
}

TEST(UnreachableInstanceTest, AServerErrorInAnEarlyAreaLeavesTheRestOfTheScrapeWhole) {
  auto cluster = rig::PgCluster::Start();
  ASSERT_TRUE(cluster);
  // A background writer view without buffers_backend_fsync: the full statement fails on the
  // server, and the area takes the compatible path.
  cluster->Psql(
      "CREATE SCHEMA compat; CREATE VIEW compat.pg_stat_bgwriter AS SELECT 11::bigint AS "
      "checkpoints_timed, 12::bigint AS checkpoints_req, 1.5::float8 AS checkpoint_write_time, "
      "2.5::float8 AS checkpoint_sync_time, 15::bigint AS buffers_checkpoint, 16::bigint AS "
      "buffers_clean, 17::bigint AS maxwritten_clean, 18::bigint AS buffers_backend, 20::bigint "
      "AS buffers_alloc, NULL::timestamptz AS stats_reset");
  auto exp = NewExporter(cluster->Dsn("postgres") + " application_name=" + kExporterApp +
                         " search_path=compat,pg_catalog");

  for (int scrape = 0; scrape < 2; ++scrape) {
    ScrapeSink sink;
    const size_t mark = LogCapture::Get().Mark();
    exp->Collect(sink);
    const auto msgs = Messages(mark);
    for (const auto& area : kAllAreas) EXPECT_EQ(sink.Success(area), 1) << area;
    EXPECT_EQ(Single(sink, "pg_up"), 1);
    EXPECT_TRUE(Contains(msgs, "Compatible bgwriter query collected 10 fields successfully"));
    EXPECT_EQ(Single(sink, "pg_stat_bgwriter_buffers_alloc_total"), 20);
    EXPECT_EQ(Single(sink, "pg_stat_bgwriter_buffers_backend_fsync_total"), 0);
    EXPECT_FALSE(sink.Named("pg_stat_database_xact_commit_total").empty());
    EXPECT_GT(Single(sink, "pg_database_size_total_bytes"), 0);
  }
}

}  // namespace
}  // namespace metrics
