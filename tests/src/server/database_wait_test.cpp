// Stops and signals while the service waits on its database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "exporter_process.h"
#include "rig/pg_cluster.h"

namespace {

using namespace std::chrono_literals;
using testing_exporter::Count;
using testing_exporter::Exporter;
using testing_exporter::InOrder;
using testing_exporter::Options;

// A scrape that is still inside the database when the stop's deadline passes: the process ends
// with status 0, neither hanging on the request nor crashing under it.
TEST(DatabaseWait, ScrapeBlockedOnALockAtStop) {
  auto pg = rig::PgCluster::Start();
  ASSERT_TRUE(pg);
  pg->Psql("CREATE TABLE public.held (id int)");
  // Holds an exclusive lock on the table for the rest of the test; the size area of a scrape
  // then waits for it.
  rig::Process holder(rig::Process::Options{
      {"psql", "-X", "-q", "-h", pg->socket_dir(), "-p", std::to_string(pg->port()), "-U",
       "postgres", "-d", "postgres", "-c",
       "BEGIN; LOCK TABLE public.held IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);"},
      {},
      "",
      {}});
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return pg->Psql(
                   "SELECT count(*) FROM pg_locks WHERE relation = 'public.held'::regclass "
                   "AND mode = 'AccessExclusiveLock' AND granted") == "1";
      },
      20s));

  Options o;
  o.connection_yaml = "      dsn: \"" + pg->Dsn("vx_trust", "", "postgres") + "\"\n";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady());
  auto scrape = std::async(std::launch::async, [&] { return rig::HttpGet(e.port(), "/metrics"); });
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return pg->Psql(
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                   "AND usename = 'vx_trust'") != "0";
      },
      30s))
      << "the scrape never reached the lock";

  // Everything else is still served while that scrape waits.
  EXPECT_EQ(rig::HttpGet(e.port(), "/").status, 200);
  EXPECT_EQ(rig::HttpGet(e.port(), "/favicon.ico").status, 200);

  const auto t0 = std::chrono::steady_clock::now();
  e.proc().Signal(SIGTERM);
  auto status = e.proc().Wait(15s);
  ASSERT_TRUE(status.has_value()) << "the service hung with a scrape running";
  EXPECT_EQ(*status, 0) << e.proc().Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  std::string missing;
  EXPECT_TRUE(
      InOrder(e.Log(),
              {"service received signal: terminated", "Stopping Server", "Shutting down server...",
               "Server shutdown timed out", "Exit exporter server completed"},
              &missing))
      << missing;
  EXPECT_EQ(e.Log().find("Server gracefully stopped"), std::string::npos);
  EXPECT_EQ(Count(e.proc().Stdout(), "Shutting down server..."), 1u);
  // The blocked scrape's connection went away with the process.
  ASSERT_EQ(scrape.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(scrape.get().ok);
}

// Before the service watches for signals (here: while start-up waits for a database that
// accepts the connection and then says nothing), a signal has its default effect.
TEST(DatabaseWait, SignalDuringStartUpEndsTheProcessAtOnce) {
  const auto listener = rig::ListenLoopback(8);
  ASSERT_GE(listener.fd, 0);
  const int fd = listener.fd;

  Options o;
  o.connection_yaml = "      host: 127.0.0.1\n      port: " + std::to_string(listener.port) +
                      "\n      sslmode: disable\n";
  Exporter e(o);
  std::vector<int> held;
  // The connection sits in the listen queue: the driver has sent its start-up and waits.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (accepted < 0) return false;
        // Keep it open but silent; closed at the end of the test.
        held.push_back(accepted);
        return true;
      },
      30s));
  e.proc().Signal(SIGTERM);
  auto status = e.proc().Wait(10s);
  for (int h : held) close(h);
  close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(e.proc().Stdout(), "");
}

}  // namespace
