// Deadlines against real servers, over plain TCP and TLS: a statement waiting behind a lock is
// cancelled on the server and its connection kept (on every major), rows cut half way, a deadline
// brought forward by another thread, and what the handle's outcome records.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rig/pg_cluster.h"
#include "rig/table_lock.h"
#include "velmora/db.h"
#include "velmora/errors.h"

namespace {

using base::Deadline;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::DB;

// Generous: the machines that run these are shared and noisy.
constexpr auto kBound = 3s;

void ExpectDeadline(const base::Status& st) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(base::IsDeadlineExceeded(st.error()));
  EXPECT_FALSE(velmora::IsBadConn(st.error()));
}

int64_t BackendPid(DB& db) {
  int64_t pid = 0;
  auto st = db.QueryRow("SELECT pg_backend_pid()", {}, &pid);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return pid;
}

class DeadlineServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig::PgOptions o;
    o.ssl = true;
    cluster_ = rig::PgCluster::Start(o).release();
    if (!cluster_) return;
    cluster_->Psql(
        "CREATE TABLE vx_locked (x int); INSERT INTO vx_locked VALUES (1), (2), (3); "
        "GRANT SELECT ON vx_locked TO PUBLIC;");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no cluster";
  }

  static std::string Dsn(const std::string& app, bool tls = false) {
    return "host=127.0.0.1 port=" + std::to_string(cluster_->port()) +
           " user=vx_trust dbname=postgres application_name=" + app +
           (tls ? " sslmode=require" : " sslmode=disable");
  }
  static std::shared_ptr<DB> Open(const std::string& app, bool tls = false) {
    auto db = DB::Open("velmora", Dsn(app, tls));
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  }
  // Sessions of `app` that are doing anything at all (running, or waiting for a lock).
  static std::string Busy(const std::string& app) {
    return cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                          "' AND state <> 'idle'");
  }

  static rig::PgCluster* cluster_;
};
rig::PgCluster* DeadlineServer::cluster_ = nullptr;

// On every major: 18 settles the protocol on 3.2 and hands out a 32-byte cancel key, which the
// CancelRequest must carry whole for the server to act on it.
class DeadlineMajors : public testing::TestWithParam<int> {};

TEST_P(DeadlineMajors, StatementBehindALockIsCancelledAndItsConnectionKept) {
  rig::PgOptions o;
  o.major = GetParam();
  o.ssl = true;
  auto cluster = rig::PgCluster::Start(o);
  ASSERT_TRUE(cluster);
  cluster->Psql(
      "CREATE TABLE vx_locked (x int); INSERT INTO vx_locked VALUES (1), (2), (3); "
      "GRANT SELECT ON vx_locked TO PUBLIC;");
  auto open = [&](const std::string& app, bool tls) -> std::shared_ptr<DB> {
    auto db = DB::Open("velmora", "host=127.0.0.1 port=" + std::to_string(cluster->port()) +
                                      " user=vx_trust dbname=postgres application_name=" + app +
                                      (tls ? " sslmode=require" : " sslmode=disable"));
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  };
  for (bool tls : {false, true}) {
    for (bool extended : {false, true}) {
      const std::string app =
          std::string("vx_lock_") + (tls ? "tls" : "plain") + (extended ? "_extended" : "_simple");
      SCOPED_TRACE(app);
      auto db = open(app, tls);
      ASSERT_TRUE(db);
      const int64_t pid = BackendPid(*db);
      ASSERT_NE(pid, 0);
      EXPECT_EQ(cluster->Psql("SELECT ssl FROM pg_stat_ssl WHERE pid = " + std::to_string(pid)),
                tls ? "t" : "f");

      rig::TableLock holder(*cluster, "vx_locked");
      ASSERT_TRUE(holder.held());
      auto h = db->WithDeadline(Deadline::After(1s));
      int64_t n = 0;
      const auto t0 = Clock::now();
      // The extended flow waits already in Parse, the simple one in execution.
      auto st = extended
                    ? h->QueryRow("SELECT count(*) FROM vx_locked WHERE x > $1::int", {"0"}, &n)
                    : h->QueryRow("SELECT count(*) FROM vx_locked", {}, &n);
      const auto took = Clock::now() - t0;
      ExpectDeadline(st);
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, kBound);
      // Nothing of the pool is left waiting on the server once the call returned.
      EXPECT_EQ(cluster->Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                              app + "' AND state <> 'idle'"),
                "0");
      EXPECT_EQ(cluster->Psql("SELECT count(*) FROM pg_locks WHERE NOT granted"), "0");
      EXPECT_TRUE(h->outcome().deadline_exceeded);
      EXPECT_FALSE(h->outcome().stream_broken);

      // The cancel was confirmed, so the same session serves the next statement.
      EXPECT_EQ(BackendPid(*db), pid);
      holder.Release();
      ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM vx_locked", {}, &n).ok());
      EXPECT_EQ(n, 3);
      EXPECT_EQ(BackendPid(*db), pid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, DeadlineMajors, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "pg" + std::to_string(p.param);
                         });

TEST_F(DeadlineServer, RowsCutHalfWayEndWithTheDeadlineAndTheSessionIsKept) {
  for (bool tls : {false, true}) {
    const std::string app = std::string("vx_rows_cut_") + (tls ? "tls" : "plain");
    SCOPED_TRACE(app);
    auto db = Open(app, tls);
    ASSERT_TRUE(db);
    const int64_t pid = BackendPid(*db);
    auto h = db->WithDeadline(Deadline::After(30s));
    auto rows = h->Query("SELECT g FROM generate_series(1, 20000) g");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    int64_t count = 0, g = 0;
    const auto t0 = Clock::now();
    while (rows->Next()) {
      ASSERT_TRUE(rows->Scan(&g).ok());
      ASSERT_EQ(g, ++count);
      if (count == 10) h->deadline().ShortenTo(Clock::now());
    }
    EXPECT_LT(Clock::now() - t0, kBound);
    ExpectDeadline(rows->Err());
    EXPECT_GE(count, 10);
    EXPECT_LT(count, 20000);
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    EXPECT_TRUE(h->outcome().stream_broken);
    EXPECT_EQ(Busy(app), "0");
    EXPECT_EQ(BackendPid(*db), pid);
  }
}

TEST_F(DeadlineServer, DeadlineBroughtForwardByAnotherThreadEndsAStatement) {
  const std::string app = "vx_shortened";
  auto db = Open(app);
  ASSERT_TRUE(db);
  auto h = db->WithDeadline(Deadline::After(60s));
  std::thread shortener([&] {
    std::this_thread::sleep_for(300ms);
    h->deadline().ShortenTo(Clock::now() + 200ms);
  });
  const auto t0 = Clock::now();
  int64_t v = 0;
  auto st = h->QueryRow("SELECT 1 FROM pg_sleep(30)", {}, &v);
  const auto took = Clock::now() - t0;
  shortener.join();
  ExpectDeadline(st);
  EXPECT_LT(took, kBound);
  EXPECT_EQ(Busy(app), "0");
  EXPECT_TRUE(h->outcome().deadline_exceeded);
  // The handle stays at its passed deadline; the pool serves others.
  ExpectDeadline(h->Ping());
  EXPECT_TRUE(db->Ping().ok());
}

TEST_F(DeadlineServer, OutcomeOfStatementsThatEndInTime) {
  auto db = Open("vx_outcome");
  ASSERT_TRUE(db);
  const struct {
    const char* sql;
    bool query_fails;  // the error comes before any row
    bool stream_broken;
  } cases[] = {
      {"SELECT g FROM generate_series(1, 3) g", false, false},
      {"SELECT * FROM no_such_table", true, false},
      {"SELECT 10 / (3 - g) FROM generate_series(1, 5) g", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto h = db->WithDeadline(Deadline::After(30s));
    auto rows = h->Query(c.sql);
    ASSERT_EQ(rows.ok(), !c.query_fails);
    if (rows.ok()) {
      while (rows->Next()) {
      }
      EXPECT_EQ(rows->Err().ok(), !c.stream_broken);
    }
    EXPECT_FALSE(h->outcome().deadline_exceeded);
    EXPECT_EQ(h->outcome().stream_broken, c.stream_broken);
  }
  // The plain handle carries no deadline; a derived one carries its own.
  EXPECT_FALSE(db->deadline().IsSet());
  const auto when = Clock::now() + 5s;
  auto h = db->WithDeadline(Deadline::At(when));
  EXPECT_EQ(h->deadline().When(), when);
  EXPECT_FALSE(db->deadline().IsSet());
}

}  // namespace
