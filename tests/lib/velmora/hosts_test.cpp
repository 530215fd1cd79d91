/*
 * Checks how a connection string that lists several hosts is worked through: which failures move
 * on to the next host, which end the attempt, and what the error and the debug log then say. The
 * tests share one PostgreSQL cluster, and each goes through Open, which parses the string and
 * connects. Ports with nothing listening, and listeners that never accept, stand in for bad hosts.
 * Where the order of attempts matters, standard output is captured around Open and the log is
 * searched afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "conn_env.h"
#include "net_helpers.h"
#include "rig/pg_cluster.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"
#include "velmora/host_lookup.h"
#include "velmora/server_error.h"

namespace velmora {
namespace {

using base::Result;

class HostsTest : public ::testing::Test {
 protected:
  // The suite owns the cluster through a raw pointer. A failed start leaves it null, which SetUp
  // turns into a failure of each test before its body can dereference it.
  static void SetUpTestSuite() { cluster_ = rig::PgCluster::Start().release(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(cluster_, nullptr); }

  // A parse error and a connect error come back the same way, so a test tells them apart by
  // message.
  Result<std::unique_ptr<Conn>> Open(const std::string& dsn) {
    auto cfg = ParseConfigIn(dsn, vtest::TestEnv(home_));
    if (!cfg) return cfg.error();
    return Connect(**cfg);
  }
  static std::string Port() { return std::to_string(cluster_->port()); }

  static rig::PgCluster* cluster_;
  rig::TempDir home_;
};

rig::PgCluster* HostsTest::cluster_ = nullptr;

TEST_F(HostsTest, FirstHostRefusesSecondAnswers) {
  const std::string closed = std::to_string(rig::FreePort());
  vtest::CaptureStdout out;
  auto conn = Open("host=127.0.0.1,127.0.0.1 port=" + closed + "," + Port() +
                   " user=vx_trust dbname=postgres sslmode=disable loggerLevel=debug");
  // Text puts standard output back before it reads the file, so the assertions below report to the
  // real output.
  std::string log = out.Text();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto one = (*conn)->QueryFirstValue("select 1");
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ(one->value_or(""), "1");
  EXPECT_NE(log.find("failed to connect to `host=127.0.0.1 port=" + closed +
                     " user=vx_trust database=postgres`: dial error dial tcp 127.0.0.1:" + closed +
                     ": connect: connection refused host=127.0.0.1 port=" + closed + " \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dialing server host=127.0.0.1 port=" + Port() + " \n"), std::string::npos)
      << log;
}

TEST_F(HostsTest, EveryHostFailingReturnsTheLastError) {
  const std::string a = std::to_string(rig::FreePort());
  std::string b;
  // The two ports must differ, or the message could not show which host's error was returned.
  do {
    b = std::to_string(rig::FreePort());
  } while (b == a);
  auto conn =
      Open("host=127.0.0.1,127.0.0.1 port=" + a + "," + b + " user=u dbname=d sslmode=disable");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "failed to connect to `host=127.0.0.1 port=" + b +
                                      " user=u database=d`: dial error dial tcp 127.0.0.1:" + b +
                                      ": connect: connection refused");
}

TEST_F(HostsTest, UnresolvableHostFailsBeforeAnyDial) {
  vtest::Listener first;
  auto conn = Open("host=127.0.0.1,nosuch.invalid port=" + std::to_string(first.port()) +
                   " user=u dbname=d sslmode=disable");
  ASSERT_FALSE(conn.ok());
  // Only the start is compared, since the rest is the resolver's own wording.
  EXPECT_TRUE(conn.error().message.starts_with(
      "failed to connect to `host=127.0.0.1 port=" + std::to_string(first.port()) +
      " user=u database=d`: hostname resolving error lookup nosuch.invalid: "))
      << conn.error().message;
  // The kernel completes a handshake without an accept, so even a dial that was dropped at once
  // would leave the listener readable.
  EXPECT_FALSE(first.Dialled()) << "the first host was dialled before every name was resolved";
}

TEST_F(HostsTest, WrongPasswordStopsTheList) {
  vtest::Listener second;
  auto conn = Open("host=localhost,127.0.0.1 port=" + Port() + "," + std::to_string(second.port()) +
                   " user=vx_md5 password=wrong dbname=postgres");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(SqlState(conn.error()), "28P01");
  // The address tried, not the name as written.
  EXPECT_EQ(conn.error().message,
            "failed to connect to `host=127.0.0.1 port=" + Port() +
                " user=vx_md5 database=postgres`: server error pq: password authentication "
                "failed for user \"vx_md5\"");
  EXPECT_FALSE(second.Dialled()) << "a further host was tried after a wrong password";

  // The same role gets in with the right password, so the refusal above was due to the password
  // alone.
  auto right =
      Open("host=localhost port=" + Port() + " user=vx_md5 password=md5-secret dbname=postgres");
  EXPECT_TRUE(right.ok()) << right.error().message;
}

TEST_F(HostsTest, ConnectTimeoutEndsAnAttemptThatNeverAnswers) {
  vtest::Listener silent;
  // With the accept queue full, a new connection request gets no answer, neither accepted nor
  // refused, so only the timeout can end the first attempt.
  silent.Fill();
  const std::string bh = std::to_string(silent.port());
  vtest::CaptureStdout out;
  auto start = std::chrono::steady_clock::now();
  auto conn = Open("host=127.0.0.1,127.0.0.1 port=" + bh + "," + Port() +
                   " user=vx_trust dbname=postgres sslmode=disable connect_timeout=2 "
                   "loggerLevel=debug");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string log = out.Text();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // The silent host has to use up about its two seconds; a much shorter run would mean the attempt
  // ended some other way.
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 15.0);
  EXPECT_NE(log.find("dial error dial tcp 127.0.0.1:" + bh + ": i/o timeout"), std::string::npos)
      << log;
}

TEST_F(HostsTest, UnixSocketDirectory) {
  // The connection succeeds under verify-full because TLS is not demanded over a Unix socket.
  auto conn = Open("host=" + cluster_->socket_dir() + " port=" + Port() +
                   " user=postgres dbname=postgres sslmode=verify-full");
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // inet_client_addr() is null for a Unix socket session, hence the coalesce.
  auto addr = (*conn)->QueryFirstValue("select coalesce(inet_client_addr()::text, 'unix')");
  ASSERT_TRUE(addr.ok()) << addr.error().message;
  EXPECT_EQ(addr->value_or(""), "unix");

  // The port picks the socket's file name within the directory, so an unused one gives a missing
  // file rather than a refusal.
  const std::string other = std::to_string(rig::FreePort());
  auto missing = Open("host=" + cluster_->socket_dir() + " port=" + other + " user=postgres");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "failed to connect to `host=" + cluster_->socket_dir() + " port=" + other +
                " user=postgres database=`: dial error dial unix " + cluster_->socket_dir() +
                "/.s.PGSQL." + other + ": connect: no such file or directory");
}

TEST_F(HostsTest, AttemptOrderOverAddressesAndTlsVariants) {
  auto addresses = ResolveHost("localhost");
  ASSERT_TRUE(addresses.ok()) << addresses.error().message;
  const std::string closed = std::to_string(rig::FreePort());
  vtest::CaptureStdout out;
  auto conn = Open("host=localhost,127.0.0.1 port=" + closed +
                   " user=u dbname=d sslmode=prefer loggerLevel=info");
  std::string log = out.Text();
  ASSERT_FALSE(conn.ok());
  // TLS then plain for every address of the first host, then the same for the second.
  std::vector<std::string> want;
  for (int variant = 0; variant < 2; ++variant) {
    for (const auto& a : *addresses) want.push_back(a);
  }
  want.push_back("127.0.0.1");
  want.push_back("127.0.0.1");
  std::vector<std::string> dialled;
  const std::string marker = "dialing server host=";
  // Each address runs from the end of the marker to the next space; searching on from at + 1 finds
  // repeated dials too, in log order.
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t begin = at + marker.size();
    dialled.push_back(log.substr(begin, log.find(' ', begin) - begin));
  }
  EXPECT_EQ(dialled, want) << log;
}

}  // namespace
}  // namespace velmora
