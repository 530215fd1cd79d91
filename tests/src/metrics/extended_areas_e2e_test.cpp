// The areas beyond the nine, through the real program: only with extended_areas, after the nine,
// in the scrape-health families, and readable by promtool.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "areas1_workload.h"

namespace {

using namespace areas1_test;

// Runs the exporter binary twice against the shared workload cluster, once with a plain
// configuration and once with extra top-level keys, and compares the two pages. A Program object
// writes its own config, takes a free port, starts the process and polls it, so ready() has to be
// asserted before Scrape() or Log() tells anything. The log and promtool checks at the end use the
// same single scrape of the second process. The names below must be absent from the first page and
// present in the second.
const char* const kExtendedFamilies[] = {
    "pg_database_xid_age",
    "pg_database_mxid_age",
    "pg_settings_autovacuum_freeze_max_age",
    "pg_settings_autovacuum_multixact_freeze_max_age",
    "pg_wal_position_bytes",
    "pg_stat_archiver_archived_count_total",
    "pg_stat_archiver_failed_count_total",
    "pg_stat_archiver_last_archived_time",
    "pg_stat_archiver_last_failed_time",
    "pg_recovery_is_standby",
};

// The program on the workload cluster with `extra` top-level keys, as the monitoring role.
class Program {
 public:
  explicit Program(const std::string& extra) {
    auto& c = Workload::Get().cluster();
    port_ = rig::FreePort();
    // `extra` lands between the port line and "instances:", so it must be empty or whole
    // unindented lines that each end in a newline; without the last newline it would run into the
    // next key.
    std::string cfg = dir_.Write(
        "c.yaml", fmt::format("log:\n  level: debug\n  log_path: {}\n"
                              "address: 127.0.0.1\nport: {}\n{}"
                              "instances:\n  - name: ext\n    connection:\n"
                              "      host: 127.0.0.1\n      port: {}\n      user: vx_monitor\n"
                              "      password: mon-secret\n"
                              "      dbname: postgres\n      sslmode: disable\n",
                              dir_.File("exporter.log"), port_, extra, c.port()));
    proc_ = std::make_unique<rig::Process>(
        rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir_.path(), {}});
    // A timeout is only recorded here, because gtest's ASSERT macros cannot be used in a
    // constructor; the test asserts ready() instead.
    ready_ = rig::Process::WaitFor([&] { return rig::HttpGet(port_, "/").ok; },
                                   std::chrono::seconds(30));
  }
  ~Program() { proc_->Stop(); }
  bool ready() const { return ready_; }
  rig::HttpResponse Scrape() { return rig::HttpGet(port_, "/metrics"); }
  std::string Log() { return rig::ReadFile(dir_.File("exporter.log")); }

 private:
  // Declared first and so destroyed last: the process that has its config and log in this
  // directory goes before it.
  rig::TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<rig::Process> proc_;
};

// The type and newline after the name make the match exact: a longer name with the same beginning
// does not count, nor does a family of another type.
bool HasFamily(const std::string& body, const std::string& name) {
  return body.find("# TYPE " + name + " gauge\n") != std::string::npos;
}

TEST(ExtendedAreasE2E, ServedOnlyWhenAskedForAfterTheNineAndHealthy) {
  Program plain("");
  ASSERT_TRUE(plain.ready());
  auto without = plain.Scrape();
  ASSERT_EQ(without.status, 200);
  for (const char* f : kExtendedFamilies) EXPECT_FALSE(HasFamily(without.body, f)) << f;

  // exporter_metrics adds the velmora_exporter_ families, which the per-area success check below
  // reads.
  Program ext("extended_areas: true\nexporter_metrics: true\n");
  ASSERT_TRUE(ext.ready());
  auto with = ext.Scrape();
  ASSERT_EQ(with.status, 200);
  for (const char* f : kExtendedFamilies) EXPECT_TRUE(HasFamily(with.body, f)) << f;
  // Everything the plain page has is there too.
  size_t pos = 0;
  // Only the header lines are compared, name and type together, since sample values may change
  // between two scrapes.
  while ((pos = without.body.find("# TYPE ", pos)) != std::string::npos) {
    const size_t end = without.body.find('\n', pos);
    EXPECT_NE(with.body.find(without.body.substr(pos, end - pos)), std::string::npos);
    pos = end;
  }
  for (const char* area : {"wraparound", "wal", "replication_slots", "recovery", "sizes"}) {
    const std::string line =
        std::string("velmora_exporter_collector_success{area=\"") + area + "\",";
    const size_t at = with.body.find(line);
    ASSERT_NE(at, std::string::npos) << area;
    // The three characters after the closing brace must be " 1\n", so a value such as 0 or 10
    // fails.
    EXPECT_EQ(with.body.substr(with.body.find('}', at) + 1, 3), " 1\n") << area;
  }

  // The debug log: the new areas run after the nine, in their order.
  const std::string log = ext.Log();
  size_t last = log.find("Size metrics collection completed in ");
  ASSERT_NE(last, std::string::npos);
  for (const char* line :
       {"Collecting wraparound metrics", "Wraparound metrics collection completed in ",
        "Collecting WAL and archiver metrics", "WAL and archiver metrics collection completed in ",
        "Collecting replication slot metrics", "Replication slot metrics collection completed in ",
        "Collecting recovery metrics", "Recovery metrics collection completed in ",
        "Velmora metrics collection completed successfully in "}) {
    // Each search starts at the previous hit, so a line that is there but too early counts as
    // missing.
    const size_t at = log.find(line, last);
    ASSERT_NE(at, std::string::npos) << line;
    last = at;
  }

  // promtool parses the page; its naming findings on the fixed names are allowed.
  auto check = rig::RunCommand({"promtool", "check", "metrics"}, {}, with.body);
  const std::string out = check.out + check.err;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  for (size_t p = 0; p < out.size();) {
    size_t end = out.find('\n', p);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(p, end - p);
    if (!line.empty()) {
      // A finding begins with the family it is about; a line that begins otherwise is not a naming
      // finding and fails.
      EXPECT_TRUE(line.rfind("pg_", 0) == 0 || line.rfind("velmora_exporter_", 0) == 0) << line;
    }
    p = end + 1;
  }
}

}  // namespace
