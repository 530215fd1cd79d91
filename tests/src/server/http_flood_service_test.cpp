// The real binary under floods of connections that never send a request: scrapes and database
// connections still open, threads stay few, and a request that never arrives whole costs no
// collection.
#include <dirent.h>

#include <gtest/gtest.h>

#include "exporter_process.h"
#include "rig/idle_flood.h"
#include "rig/pg_cluster.h"

namespace {

using namespace testing_exporter;
using namespace std::chrono_literals;

// Linux lists one directory per thread under /proc/<pid>/task, so counting the entries whose names
// do not start with a dot counts the threads. The result is 0 when the directory cannot be opened.
size_t Threads(int pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Finds the first line that starts with the prefix and returns what follows its last blank, so a
// line "pg_up{...} 1" gives "1". The leading newline keeps the prefix from matching inside another
// name, but also means that the very first line of the body is not searched. No match gives an
// empty string.
std::string ValueOf(const std::string& body, const std::string& prefix) {
  const auto at = body.find("\n" + prefix);
  if (at == std::string::npos) return "";
  const auto end = body.find('\n', at + 1);
  const std::string line = body.substr(at + 1, end - at - 1);
  return line.substr(line.rfind(' ') + 1);
}

class FloodService : public ::testing::Test {
 protected:
  // A fatal assertion leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test too. The application name set here is what the fresh-session scrape uses to find
  // the exporter's sessions.
  void Launch(Options o) {
    cluster_ = rig::PgCluster::Start();
    ASSERT_TRUE(cluster_);
    o.connection_yaml = "      dsn: \"" + cluster_->Dsn("postgres") +
                        " sslmode=disable application_name=vx_flood\"\n";
    exporter_ = std::make_unique<Exporter>(o);
    ASSERT_TRUE(exporter_->WaitReady()) << exporter_->proc().Stderr();
  }
  // A scrape that must open database connections anew.
  void ExpectScrapeWithFreshSessions() {
    cluster_->Psql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = 'vx_flood'");
    auto r = rig::HttpGet(exporter_->port(), "/metrics");
    ASSERT_TRUE(r.ok) << "the scrape got no reply";
    EXPECT_EQ(r.status, 200);
    // A terminated pooled session may cost the first statement; the next scrape must be whole.
    r = rig::HttpGet(exporter_->port(), "/metrics");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(ValueOf(r.body, "pg_up{"), "1") << "no database connection could be opened";
  }

  // The cluster is declared first so that it is destroyed last, after the exporter that connects
  // to it.
  std::unique_ptr<rig::PgCluster> cluster_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(FloodService, TenThousandIdleConnectionsNeitherLockScrapesOutNorMultiplyThreads) {
  // The flood's own sockets live in this process: 10,000 of them, with 300 descriptors left for
  // everything else.
  if (!rig::RaiseDescriptorLimitTo(10'300))
    GTEST_SKIP() << "the hard descriptor limit is below 10,300";
  ASSERT_NO_FATAL_FAILURE(Launch({}));
  // A scrape before the flood shows that fresh sessions work at all, so a failure after it can be
  // put down to the flood.
  ASSERT_NO_FATAL_FAILURE(ExpectScrapeWithFreshSessions());
  rig::IdleFlood flood(exporter_->port(), 10'000);
  ASSERT_GE(flood.opened(), 9'000u);
  ASSERT_NO_FATAL_FAILURE(ExpectScrapeWithFreshSessions());
  // One thread per connection would run into the thousands here.
  EXPECT_LT(Threads(exporter_->proc().pid()), 64u);
  EXPECT_TRUE(exporter_->proc().Running());
}

TEST_F(FloodService, UnderASoftLimitOf1024TheCapLeavesRoomForTheDatabase) {
  if (!rig::RaiseDescriptorLimitTo(3'300))
    GTEST_SKIP() << "the hard descriptor limit is below 3,300";
  Options o;
  // The limit is lowered for the exporter alone, soft and hard alike, while this process keeps
  // enough descriptors for its 3,000 sockets.
  o.wrapper = {"prlimit", "--nofile=1024:1024", "--"};
  ASSERT_NO_FATAL_FAILURE(Launch(o));
  // The lowered cap keeps 1024 - 896 = 128 descriptors out of the reach of HTTP clients.
  EXPECT_TRUE(exporter_->WaitLog(
      "web.max_connections lowered from 1024 to 896 to stay within the open-file limit of 1024"))
      << exporter_->Log();
  rig::IdleFlood flood(exporter_->port(), 3'000);
  ASSERT_NO_FATAL_FAILURE(ExpectScrapeWithFreshSessions());
  EXPECT_LT(Threads(exporter_->proc().pid()), 64u);
}

TEST_F(FloodService, ARequestWhoseBodyNeverComesIsClosedAndCostsNoCollection) {
  Options o;
  o.level = "debug";
  o.extra_yaml = "web:\n  read_header_timeout: 1s\n";
  ASSERT_NO_FATAL_FAILURE(Launch(o));
  // Collections are compared with this earlier count rather than with zero, so any that ran during
  // start-up do not matter.
  const size_t before = Count(exporter_->Log(), "Starting Velmora metrics collection");
  auto c = testing_http::RawConn::Connect(exporter_->port());
  ASSERT_TRUE(c);
  // The head is complete, but none of the ten announced body bytes follow.
  ASSERT_TRUE(c->Send("GET /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_TRUE(c->WaitClosed(5s)) << "held past the header deadline";
  EXPECT_TRUE(c->pending().empty());
  // Waiting for this line first means the server has dealt with the request by the time
  // collections are counted again.
  EXPECT_TRUE(exporter_->WaitLog("an incomplete request in time")) << exporter_->Log();
  EXPECT_EQ(Count(exporter_->Log(), "Starting Velmora metrics collection"), before)
      << "a collection ran for a request that was never read whole";
}

}  // namespace
