#include <gtest/gtest.h>

#include "conn_env.h"
#include "net_helpers.h"
#include "rig/pg_cluster.h"
#include "rig/pg_standby.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"

namespace velmora {
namespace {

using base::Result;

// A primary and its streaming hot standby, shared by the suite.
class SessionAttrsTest : public ::testing::Test {
 protected:
  // The raw pointers own the servers until TearDownTestSuite deletes them. A server that fails to
  // start leaves its pointer null, which SetUp turns into a failure of each test, and without a
  // primary no standby is tried.
  static void SetUpTestSuite() {
    primary_ = rig::PgCluster::Start().release();
    if (primary_) standby_ = rig::PgStandby::Start(*primary_).release();
  }
  // The standby goes first because it streams from the primary.
  static void TearDownTestSuite() {
    delete standby_;
    delete primary_;
    standby_ = nullptr;
    primary_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(primary_, nullptr);
    ASSERT_NE(standby_, nullptr);
  }

  static std::string P() { return std::to_string(primary_->port()); }
  static std::string S() { return std::to_string(standby_->port()); }
  // The host list always has two entries; ports holds a comma-separated pair in the order to be
  // tried, or a single port when only one server is to be offered.
  Result<std::unique_ptr<Conn>> Open(const std::string& ports, const std::string& attrs,
                                     const std::string& extra = "") {
    auto cfg = ParseConfigIn("host=127.0.0.1,127.0.0.1 port=" + ports +
                                 " user=vx_trust dbname=postgres sslmode=disable "
                                 "target_session_attrs=" +
                                 attrs + " " + extra,
                             vtest::TestEnv(home_));
    if (!cfg) return cfg.error();
    return Connect(**cfg);
  }
  // A failed query comes back as text, so it shows up as a mismatch with the expected port
  // together with its reason.
  static std::string ServerPort(Conn& c) {
    auto v = c.QueryFirstValue("select current_setting('port')");
    return v.ok() ? v->value_or("NULL") : "error: " + v.error().message;
  }
  // Counts the sessions of the test user, leaving out the one that asks. A failed query gives -1,
  // which never equals the 0 being waited for, so the wait simply goes on.
  static int StandbySessions() {
    auto r = standby_->TryPsql(
        "select count(*) from pg_stat_activity where usename = 'vx_trust' and pid <> "
        "pg_backend_pid()");
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  static rig::PgCluster* primary_;
  static rig::PgStandby* standby_;
  rig::TempDir home_;
};

rig::PgCluster* SessionAttrsTest::primary_ = nullptr;
rig::PgStandby* SessionAttrsTest::standby_ = nullptr;

// Each value is tried with the servers listed both ways round. Equal letters in a row mean that
// the order must not matter; "any" takes whichever server comes first.
TEST_F(SessionAttrsTest, EachValuePicksTheRightServerInEitherOrder) {
  const struct {
    const char* attrs;
    char primary_first_pick;  // 'P' or 'S'
    char standby_first_pick;
  } cases[] = {
      {"primary", 'P', 'P'},   {"standby", 'S', 'S'}, {"read-write", 'P', 'P'},
      {"read-only", 'S', 'S'}, {"any", 'P', 'S'},     {"prefer-standby", 'P', 'S'},
  };
  for (const auto& c : cases) {
    for (bool primary_first : {true, false}) {
      std::string ports = primary_first ? P() + "," + S() : S() + "," + P();
      SCOPED_TRACE(std::string(c.attrs) + " ports " + ports);
      auto conn = Open(ports, c.attrs);
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      char pick = primary_first ? c.primary_first_pick : c.standby_first_pick;
      EXPECT_EQ(ServerPort(**conn), pick == 'P' ? P() : S());
    }
  }
}

// Only one server is offered, of the wrong kind, so the check cannot succeed on another. The
// message is compared whole and therefore must not carry the "failed to connect to" prefix. A
// server may need a moment to end a closed session, hence the polling afterwards.
TEST_F(SessionAttrsTest, FailedCheckIsReturnedUnwrapped) {
  const struct {
    std::string ports;
    const char* attrs;
    const char* want;
  } cases[] = {
      {S(), "primary", "connection is not primary instance"},
      {P(), "standby", "connection is not standby instance"},
      {S(), "read-write", "connection is not read write"},
      {P(), "read-only", "connection is not read only"},
  };
  for (const auto& c : cases) {
    auto conn = Open(c.ports, c.attrs);
    ASSERT_FALSE(conn.ok()) << c.attrs;
    EXPECT_EQ(conn.error().message, c.want);
  }
  // The rejected standby sessions are closed, not left behind.
  EXPECT_TRUE(
      rig::Process::WaitFor([] { return StandbySessions() == 0; }, std::chrono::seconds(10)))
      << StandbySessions() << " sessions remain on the standby";
}

TEST_F(SessionAttrsTest, CheckEntriesInTheDriverLog) {
  vtest::CaptureStdout out;
  // The standby is listed first, so the check runs twice: it is refused there with
  // pg_is_in_recovery=true and passes on the primary with false.
  auto conn = Open(S() + "," + P(), "primary", "loggerLevel=debug");
  std::string log = out.Text();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // Both checks name the first host of the settings, also the one run on the second attempt.
  const std::string first = "host=127.0.0.1 port=" + S() + " ";
  size_t entries = 0;
  for (size_t at = log.find("debug check  pg_is_in_recovery "); at != std::string::npos;
       at = log.find("debug check  pg_is_in_recovery ", at + 1)) {
    // Cuts out the one log line that starts at the match, so that its parts are not found in a
    // neighbouring entry.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("sql=select pg_is_in_recovery() "), std::string::npos) << line;
    EXPECT_NE(line.find(first), std::string::npos) << line;
    EXPECT_NE(line.find("target_session_attrs=primary "), std::string::npos) << line;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << log;
  EXPECT_NE(log.find("check pg_is_in_recovery ? pg_is_in_recovery=true " + first),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("check pg_is_in_recovery ? pg_is_in_recovery=false " + first),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("connection is not primary instance host=127.0.0.1 port=" + S() + " \n"),
            std::string::npos)
      << log;

  vtest::CaptureStdout out2;
  // read-write asks a different question, transaction_read_only, and the answer "off" lets the
  // connection through.
  auto rw = Open(P(), "read-write", "loggerLevel=debug");
  log = out2.Text();
  ASSERT_TRUE(rw.ok()) << rw.error().message;
  EXPECT_NE(log.find("Check server is transaction_read_only ? sql=show transaction_read_only "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Check server is readOnly ? readOnly=off "), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora
