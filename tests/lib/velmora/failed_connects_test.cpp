// A handle for one piece of work (WithDeadline) tries a new connection that cannot be opened once,
// against a real PostgreSQL 15 whose log counts the failed log-ins: the statements after take
// that failure, connections already open still serve, and neither a server error nor a broken
// connection stands in for a failed log-in.
#include <gtest/gtest.h>

#include <chrono>

#include "rig/pg_cluster.h"
#include "rig/process.h"
#include "server_log.h"
#include "velmora/db.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace {

using namespace std::chrono_literals;
using velmora::DB;
using velmora_test::ServerLog;

class FailedConnectsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = rig::PgCluster::Start(velmora_test::LoggedOptions()).release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no cluster";
  }
  static std::shared_ptr<DB> Open(const std::string& dsn) {
    auto db = DB::Open("velmora", dsn);
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  }
  // The error of a statement that must fail.
  static base::Error Failure(const base::Status& st) {
    EXPECT_FALSE(st.ok());
    return st.ok() ? base::Error("no failure") : st.error();
  }
  static rig::PgCluster* cluster_;
};
rig::PgCluster* FailedConnectsTest::cluster_ = nullptr;

TEST_F(FailedConnectsTest, ANewConnectionThatCannotBeOpenedIsTriedOncePerHandle) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string sqlstate;  // empty: the dial fails, the server sees nothing
  } cases[] = {
      {"wrong password", cluster_->Dsn("vx_md5", "not-the-password"), "28P01"},
      {"unknown database", cluster_->Dsn("vx_trust", "", "no_such_db"), "3D000"},
      {"refused dial", "host=127.0.0.1 port=" + std::to_string(rig::FreePort()) + " user=x", ""},
  };
  ServerLog log(*cluster_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(c.dsn);
    ASSERT_TRUE(db);
    ASSERT_TRUE(log.Settle());
    const size_t before = log.FatalLines();
    const size_t per_try = c.sqlstate.empty() ? 0 : 1;

    auto scrape = db->WithDeadline(base::Deadline::After(30s));
    int64_t v = 0;
    const base::Error first = Failure(scrape->QueryRow("SELECT 1", {}, &v));
    EXPECT_EQ(velmora::SqlState(first), c.sqlstate) << first.message;
    EXPECT_TRUE(scrape->IsConnectionFailure(first)) << first.message;
    EXPECT_TRUE(scrape->outcome().connection_failed);
    EXPECT_FALSE(scrape->outcome().deadline_exceeded);

    // The rest of the work, on this handle and on the ones sharing it, takes the same failure.
    auto area = scrape->WithOwnOutcome();
    EXPECT_FALSE(area->outcome().connection_failed);
    auto rows = area->Query("SELECT 2");
    ASSERT_FALSE(rows.ok());
    const base::Error again[] = {rows.error(), Failure(area->Ping()),
                                 Failure(scrape->QueryRow("SELECT $1::int", {"3"}, &v))};
    for (const base::Error& e : again) {
      EXPECT_EQ(e.message, first.message);
      EXPECT_EQ(velmora::SqlState(e), velmora::SqlState(first));
      EXPECT_EQ(e.cause, first.cause) << "the failure was not handed on but met anew";
      EXPECT_TRUE(area->IsConnectionFailure(e));
    }
    EXPECT_TRUE(area->outcome().connection_failed);
    ASSERT_TRUE(log.Settle());
    EXPECT_EQ(log.FatalLines(), before + per_try);

    // The next piece of work tries again, and so does every statement of the long-lived handle.
    const base::Error next = Failure(db->WithDeadline(base::Deadline::After(30s))->Ping());
    EXPECT_EQ(next.message, first.message);
    EXPECT_NE(next.cause, first.cause);
    const base::Error root1 = Failure(db->Ping());
    const base::Error root2 = Failure(db->Ping());
    EXPECT_TRUE(db->IsConnectionFailure(root2)) << root2.message;
    EXPECT_NE(root1.cause, root2.cause);
    ASSERT_TRUE(log.Settle());
    EXPECT_EQ(log.FatalLines(), before + 4 * per_try);
  }
}

TEST_F(FailedConnectsTest, OpenConnectionsStillServeAndAServerErrorIsNoFailedConnect) {
  ServerLog log(*cluster_);
  ASSERT_TRUE(log.Settle());
  const size_t before = log.FatalLines();
  auto db = Open(cluster_->Dsn("vx_md5", "md5-secret"));
  ASSERT_TRUE(db);
  auto scrape = db->WithDeadline(base::Deadline::After(30s));

  // One connection is open and lent out when new log-ins start failing.
  auto held = scrape->Query("SELECT g FROM generate_series(1, 3) g");
  ASSERT_TRUE(held.ok()) << held.error().message;
  cluster_->Psql("ALTER ROLE vx_md5 PASSWORD 'changed'");
  int64_t v = 0;
  const base::Error refused = Failure(scrape->QueryRow("SELECT 1", {}, &v));
  EXPECT_EQ(velmora::SqlState(refused), "28P01");
  EXPECT_TRUE(scrape->IsConnectionFailure(refused));
  int rows = 0;
  while (held->Next()) ++rows;
  EXPECT_EQ(rows, 3);
  held->Close();

  // Back in the pool, that connection serves the same handle.
  ASSERT_TRUE(scrape->QueryRow("SELECT 2", {}, &v).ok());
  EXPECT_EQ(v, 2);
  const base::Error missing = Failure(scrape->QueryRow("SELECT * FROM no_such_table", {}, &v));
  EXPECT_EQ(velmora::SqlState(missing), "42P01");
  EXPECT_FALSE(scrape->IsConnectionFailure(missing));
  ASSERT_TRUE(scrape->QueryRow("SELECT 3", {}, &v).ok());
  EXPECT_EQ(v, 3);

  // Put right meanwhile, the password is used by the next piece of work; this one still takes
  // the failure where it needs a new connection.
  cluster_->Psql("ALTER ROLE vx_md5 PASSWORD 'md5-secret'");
  auto busy = scrape->Query("SELECT 4");
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(Failure(scrape->QueryRow("SELECT 5", {}, &v)).message, refused.message);
  ASSERT_TRUE(db->WithDeadline(base::Deadline::After(30s))->QueryRow("SELECT 6", {}, &v).ok());
  EXPECT_EQ(v, 6);
  busy->Close();
  ASSERT_TRUE(log.Settle());
  EXPECT_EQ(log.FatalLines(), before + 1);
}

TEST_F(FailedConnectsTest, ABrokenConnectionIsReplacedOnTheSameHandle) {
  auto db = Open(cluster_->Dsn("vx_trust") + " application_name=vx_broken");
  ASSERT_TRUE(db);
  auto scrape = db->WithDeadline(base::Deadline::After(30s));
  for (int round = 0; round < 2; ++round) {
    int64_t pid = 0;
    ASSERT_TRUE(scrape->QueryRow("SELECT pg_backend_pid()", {}, &pid).ok());
    cluster_->Psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    ASSERT_TRUE(rig::Process::WaitFor(
        [&] {
          return cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                std::to_string(pid)) == "0";
        },
        10s));
    int64_t next = 0;
    auto st = scrape->QueryRow("SELECT pg_backend_pid()", {}, &next);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_NE(next, pid);
  }
  EXPECT_FALSE(scrape->outcome().connection_failed);
}

}  // namespace
