/*
 * Checks the recovery exporter on a real primary and a streaming standby that the suite shares,
 * and on a port where nothing listens. A primary reports just its role; a standby adds the replay
 * delay and the gap between received and replayed WAL. Since WAL can arrive at any time, the tests
 * of exact values first bring the pair into a known state, caught up or paused, and then take psql
 * readings before and after the scrape. Collect is given the connection here and returns whether
 * it succeeded.
 */
#include "areas/pg_recovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/pg_standby.h"
#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using namespace areas1_test;

// A primary with a streaming standby, for the whole suite.
class RecoveryExporterTest : public ::testing::Test {
 protected:
  // The primary must run before the standby can be made from it. The static pointers own both
  // servers until TearDownTestSuite. A failed ASSERT here just leaves this function, so SetUp
  // checks the pointers again for each test.
  static void SetUpTestSuite() {
    rig::PgOptions o;
    o.conf = {"autovacuum = off"};
    primary_ = rig::PgCluster::Start(o).release();
    ASSERT_TRUE(primary_);
    primary_->Psql("CREATE TABLE replayed(v int)");
    standby_ = rig::PgStandby::Start(*primary_).release();
    ASSERT_TRUE(standby_);
  }
  static void TearDownTestSuite() {
    // The standby goes first, while the primary it streams from is still there.
    delete standby_;
    standby_ = nullptr;
    delete primary_;
    primary_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(primary_ && standby_); }

  // Trailing newlines are cut so that a single-value answer compares equal to text such as "t". A
  // failing statement is reported as a test failure, but its output is still returned and the
  // caller goes on.
  static std::string OnStandby(const std::string& sql) {
    auto r = standby_->TryPsql(sql);
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  static std::shared_ptr<velmora::DB> StandbyDB() {
    return areas_test::Open("host=127.0.0.1 port=" + std::to_string(standby_->port()) +
                            " user=vx_monitor password=mon-secret dbname=postgres "
                            "sslmode=disable");
  }
  // Writes a row on the primary and waits until the standby has replayed all it received.
  static bool WriteAndCatchUp() {
    primary_->Psql("INSERT INTO replayed VALUES (1)");
    // Read after the insert has committed, so the position lies at or past that commit, and a
    // standby that has replayed up to it has the row.
    std::string target = primary_->Psql("SELECT pg_current_wal_lsn()");
    return rig::Process::WaitFor(
        [&] {
          // The replayed commit's time is published apart from the replay position.
          return OnStandby("SELECT pg_last_wal_replay_lsn() >= '" + target +
                           "' AND pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() AND "
                           "pg_last_xact_replay_timestamp() IS NOT NULL") == "t";
        },
        std::chrono::seconds(30));
  }

  static rig::PgCluster* primary_;
  static rig::PgStandby* standby_;
};

rig::PgCluster* RecoveryExporterTest::primary_ = nullptr;
rig::PgStandby* RecoveryExporterTest::standby_ = nullptr;

TEST_F(RecoveryExporterTest, PrimarySendsOnlyIsStandbyZero) {
  auto db = areas_test::Open(areas_test::MonitorDsn(*primary_));
  ASSERT_TRUE(db);
  VectorSink sink;
  EXPECT_TRUE(
      areas::Declare<areas::kRecoveryArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  ASSERT_EQ(sink.samples.size(), 1u);
  const auto& s = sink.samples[0];
  EXPECT_EQ(s.desc->name, "pg_recovery_is_standby");
  EXPECT_EQ(s.desc->help, "Whether the server is a standby in recovery (1) or a primary (0)");
  EXPECT_EQ(s.desc->label_names, (std::vector<std::string>{"instance", "uri"}));
  EXPECT_EQ(s.label_values, (std::vector<std::string>{kInstance, kUri}));
  EXPECT_EQ(s.value, 0);
}

TEST_F(RecoveryExporterTest, CaughtUpStandbyHasNoDelayAndNoGap) {
  // An old last-replayed commit must not read as lag once everything received is replayed.
  ASSERT_TRUE(WriteAndCatchUp());
  auto db = StandbyDB();
  ASSERT_TRUE(db);
  auto e = areas::Declare<areas::kRecoveryArea>().New({db, kInstance, kUri});
  const std::string position =
      "SELECT pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn(), "
      "pg_last_xact_replay_timestamp() IS NOT NULL";
  // Background WAL from the primary may land during a scrape: take one that held still.
  bool held_still = false;
  VectorSink sink;
  // Tries up to ten times for a scrape with equal readings on both sides and with the received and
  // replayed positions the same. The samples are cleared on each try, so the checks below see
  // those of the last one alone.
  for (int attempt = 0; attempt < 10 && !held_still; ++attempt) {
    std::string before = OnStandby(position);
    sink.samples.clear();
    EXPECT_TRUE(e->Collect(sink, *db));
    std::string after = OnStandby(position);
    auto row = areas_test::PsqlRows(before);
    held_still = before == after && row.size() == 1 && row[0].size() == 3 &&
                 row[0][0] == row[0][1] && row[0][2] == "t";
  }
  ASSERT_TRUE(held_still) << OnStandby(position);
  EXPECT_EQ(Single(sink, "pg_recovery_is_standby"), 1);
  EXPECT_EQ(Single(sink, "pg_recovery_replay_delay_seconds"), 0);
  EXPECT_EQ(Single(sink, "pg_recovery_receive_replay_gap_bytes"), 0);
}

TEST_F(RecoveryExporterTest, PausedReplayShowsDelayAndGapBetweenReadings) {
  ASSERT_TRUE(WriteAndCatchUp());
  OnStandby("SELECT pg_wal_replay_pause()");
  // The destructor resumes replay on every way out of the test, including a failed ASSERT. Left
  // paused, the shared standby would not catch up, and a later WriteAndCatchUp would run into its
  // 30 second limit.
  struct Resume {
    ~Resume() { OnStandby("SELECT pg_wal_replay_resume()"); }
  } resume;
  // The pause call only asks for a pause; replay may go on for a moment, so the state has to read
  // "paused" before new WAL is written.
  ASSERT_TRUE(rig::Process::WaitFor(
      [] { return OnStandby("SELECT pg_get_wal_replay_pause_state()") == "paused"; },
      std::chrono::seconds(30)));
  primary_->Psql("INSERT INTO replayed SELECT generate_series(1, 1000)");
  std::string target = primary_->Psql("SELECT pg_current_wal_lsn()");
  // Waits for the WAL to be received, not replayed, so that there is a gap to measure.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] { return OnStandby("SELECT pg_last_wal_receive_lsn() >= '" + target + "'") == "t"; },
      std::chrono::seconds(30)));

  // Replay stands still: the gap can only grow with what still arrives, the delay with time.
  const std::string reading =
      "SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn()), "
      "EXTRACT(EPOCH FROM (now() - pg_last_xact_replay_timestamp()))";
  auto db = StandbyDB();
  ASSERT_TRUE(db);
  auto before = areas_test::PsqlRows(OnStandby(reading));
  VectorSink sink;
  EXPECT_TRUE(
      areas::Declare<areas::kRecoveryArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  auto after = areas_test::PsqlRows(OnStandby(reading));
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(before[0].size(), 2u);
  ASSERT_EQ(after[0].size(), 2u);

  EXPECT_EQ(Single(sink, "pg_recovery_is_standby"), 1);
  double gap = Single(sink, "pg_recovery_receive_replay_gap_bytes");
  EXPECT_GT(std::stod(before[0][0]), 0);
  // The gauge must lie between the two psql readings: with 64000 bytes before and 64200 after, a
  // gap of 64100 passes and 63900 fails. The delay is checked the same way below.
  EXPECT_GE(gap, std::stod(before[0][0]));
  EXPECT_LE(gap, std::stod(after[0][0]));
  double delay = Single(sink, "pg_recovery_replay_delay_seconds");
  EXPECT_GT(delay, 0);
  EXPECT_GE(delay, std::stod(before[0][1]));
  EXPECT_LE(delay, std::stod(after[0][1]));
}

TEST_F(RecoveryExporterTest, StandbyFamiliesHelpTextsAndLabels) {
  auto db = StandbyDB();
  ASSERT_TRUE(db);
  VectorSink sink;
  EXPECT_TRUE(
      areas::Declare<areas::kRecoveryArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  struct Family {
    std::string name, help;
  };
  const std::vector<Family> want = {
      {"pg_recovery_is_standby",
       "Whether the server is a standby in recovery (1) or a primary (0)"},
      {"pg_recovery_replay_delay_seconds",
       "Age of the last transaction replayed on the standby while received WAL waits for "
       "replay, 0 when replay has caught up, in seconds"},
      {"pg_recovery_receive_replay_gap_bytes",
       "WAL received by the standby but not yet replayed, in bytes"},
  };
  // One sample of each family, in table order.
  std::vector<std::string> sent;
  for (const auto& s : sink.samples) sent.push_back(s.desc->name);
  EXPECT_EQ(sent, areas_test::FamilyNames(areas::Declare<areas::kRecoveryArea>()));
  for (const auto& f : want) {
    auto samples = sink.Named(f.name);
    ASSERT_EQ(samples.size(), 1u) << f.name;
    EXPECT_EQ(samples[0]->desc->help, f.help);
  }
  for (const auto& s : sink.samples) {
    EXPECT_EQ(s.desc->label_names, (std::vector<std::string>{"instance", "uri"}));
    EXPECT_EQ(s.label_values, (std::vector<std::string>{kInstance, kUri}));
    // The standby may be caught up or slightly behind at this point, so the sign is checked and
    // not an exact value.
    EXPECT_GE(s.value, 0) << s.desc->name;
  }
}

// When the role cannot be read, Collect returns false and sends nothing, since a
// pg_recovery_is_standby of 0 would claim a primary. The failure is logged once.
TEST(RecoveryExporterFailureTest, UnreachableServerSendsNothingAndFails) {
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                             " user=vx_monitor dbname=postgres sslmode=disable connect_timeout=5");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  EXPECT_FALSE(
      areas::Declare<areas::kRecoveryArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  EXPECT_TRUE(sink.samples.empty()) << "an unknown role is not reported as a primary";
  auto msgs = Messages(mark);
  EXPECT_EQ(CountPrefix(msgs, "Failed to query recovery status: "), 1u)
      << fmt::format("{}", fmt::join(msgs, "\n"));
}

}  // namespace
}  // namespace metrics
