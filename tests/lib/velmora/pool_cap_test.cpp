// The pool's cap on open connections against a real PostgreSQL 15: never more sessions than
// the cap, waits for a slot that end at the deadline, slots freed by broken connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "rig/pg_cluster.h"
#include "rig/table_lock.h"
#include "velmora/db.h"

namespace {

using base::Deadline;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::DB;

// Upper limit for waits that should end early. It lies far below the 60 s deadlines, so a wait
// that ran to its deadline instead of being woken would fail the test.
constexpr auto kBound = 3s;

// Tests on the cap, which tell their own sessions from others by giving each pool its own
// application_name and counting that name in pg_stat_activity.
class PoolCap : public testing::Test {
 protected:
  // The table holds one row and is readable by everyone, so the vx_trust user can count it and
  // expects 1.
  static void SetUpTestSuite() {
    cluster_ = rig::PgCluster::Start().release();
    if (!cluster_) return;
    cluster_->Psql(
        "CREATE TABLE vx_capped (x int); INSERT INTO vx_capped VALUES (1); "
        "GRANT SELECT ON vx_capped TO PUBLIC;");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no cluster";
  }
  // On failure this records the error and returns null, so callers must check the pointer before
  // using it.
  static std::shared_ptr<DB> Open(const std::string& app) {
    auto db = DB::Open("velmora", cluster_->Dsn("vx_trust") + " application_name=" + app);
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  }
  // Sessions of `app` on the server; with `waiting`, only those waiting for a lock.
  static int Sessions(const std::string& app, bool waiting = false) {
    return std::stoi(
        cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                       "'" + (waiting ? " AND wait_event_type = 'Lock'" : "")));
  }

  static rig::PgCluster* cluster_;
};
rig::PgCluster* PoolCap::cluster_ = nullptr;

TEST_F(PoolCap, NeverMoreSessionsThanTheCap) {
  // The sampler is a separate pool under another name, so its own session is not counted and it
  // does not compete for the slots under test.
  auto sampler = Open("vx_cap_sampler");
  ASSERT_TRUE(sampler);
  // Without a cap the same load opens more than two, so the sampling would see a broken cap.
  const struct {
    // Zero means no cap.
    int cap;
    bool over_two;
  } cases[] = {{2, false}, {0, true}};
  for (const auto& c : cases) {
    const std::string app = "vx_cap_" + std::to_string(c.cap);
    SCOPED_TRACE(app);
    auto db = Open(app);
    ASSERT_TRUE(db);
    db->SetMaxOpenConns(c.cap);

    std::atomic<bool> done{false};
    std::atomic<int64_t> most{0};
    std::thread watch([&] {
      // Samples come about every 5 ms while each statement lasts 200 ms, so sessions that overlap
      // are hard to miss.
      while (!done) {
        int64_t n = 0;
        if (sampler
                ->QueryRow("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                           {app}, &n)
                .ok()) {
          int64_t prev = most.load();
          // A failed exchange reloads prev, so the loop ends once n is stored or a value at least
          // as large is already there.
          while (n > prev && !most.compare_exchange_weak(prev, n)) {
          }
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    std::atomic<int> failures{0};
    std::mutex mu;
    std::string first_failure;
    std::vector<std::thread> workers;
    // Eight workers run three statements of 0.2 s each. With two slots that makes 12 rounds, about
    // 2.4 s, far inside the 60 s deadline, so queueing alone should fail no statement.
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          auto h = db->WithDeadline(Deadline::After(60s));
          int64_t one = 0;
          auto st = h->QueryRow("SELECT 1 FROM pg_sleep(0.2)", {}, &one);
          if (!st.ok() || one != 1) {
            std::lock_guard l(mu);
            if (failures++ == 0) first_failure = st.ok() ? "wrong value" : st.error().message;
          }
        }
      });
    }
    // The workers are joined before done is set, so sampling covers the whole load. The watcher is
    // joined last, before most is read.
    for (auto& w : workers) w.join();
    done = true;
    watch.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    if (c.over_two) {
      EXPECT_GT(most.load(), 2);
    } else {
      EXPECT_EQ(most.load(), c.cap) << "the cap was exceeded or never reached";
    }
    // This holds without a cap too: connections beyond two are closed when they are handed back.
    EXPECT_LE(Sessions(app), 2) << "at most two idle connections are kept";
  }
}

TEST_F(PoolCap, StatementAtAFullCapWaitsUntilItsDeadline) {
  const std::string app = "vx_cap_blocked";
  auto db = Open(app);
  ASSERT_TRUE(db);
  db->SetMaxOpenConns(2);
  rig::TableLock holder(*cluster_, "vx_capped");
  ASSERT_TRUE(holder.held());

  // Two statements take both slots and wait behind the lock.
  std::atomic<int> blocked_ok{0};
  std::vector<std::thread> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.emplace_back([&] {
      auto h = db->WithDeadline(Deadline::After(60s));
      int64_t n = 0;
      if (h->QueryRow("SELECT count(*) FROM vx_capped", {}, &n).ok() && n == 1) ++blocked_ok;
    });
  }
  // Waiting until the server shows both sessions blocked on the lock proves that both slots are
  // taken; without it the next statement might still find a free one.
  ASSERT_TRUE(rig::Process::WaitFor([&] { return Sessions(app, true) == 2; }, 10s));

  auto h = db->WithDeadline(Deadline::After(1s));
  int64_t v = 0;
  auto t0 = Clock::now();
  auto st = h->QueryRow("SELECT 1", {}, &v);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  // The lower bound shows that the statement waited for a slot and was not refused at once.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kBound);
  EXPECT_TRUE(h->outcome().deadline_exceeded);
  EXPECT_EQ(Sessions(app), 2) << "no connection beyond the cap was opened";

  // The wait for a slot re-reads a deadline that another thread brings forward.
  auto late = db->WithDeadline(Deadline::After(60s));
  // The deadline moves from 60 s to about 300 ms after the start: 200 ms of sleep plus 100 ms. A
  // wait that had read the deadline just once would overrun kBound.
  std::thread shortener([&] {
    std::this_thread::sleep_for(200ms);
    late->deadline().ShortenTo(Clock::now() + 100ms);
  });
  t0 = Clock::now();
  st = late->Ping();
  took = Clock::now() - t0;
  // Joined before the assertions, because returning from the test with a joinable thread would end
  // the process.
  shortener.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_LT(took, kBound);

  // Raising the cap lets a waiting statement through at once.
  std::atomic<bool> waiter_ok{false};
  std::thread waiter([&] {
    auto w = db->WithDeadline(Deadline::After(60s));
    int64_t one = 0;
    waiter_ok = w->QueryRow("SELECT 1", {}, &one).ok() && one == 1;
  });
  // Gives the waiter time to reach the full cap, so that the check below means something.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiter_ok.load()) << "a statement got past a full cap";
  t0 = Clock::now();
  // The lock still holds both earlier statements, so the waiter can only get through on the third
  // slot.
  db->SetMaxOpenConns(3);
  EXPECT_TRUE(rig::Process::WaitFor([&] { return waiter_ok.load(); }, kBound));
  EXPECT_LT(Clock::now() - t0, kBound);
  waiter.join();

  // The lock has to go before the joins, since the blocked threads cannot finish while it is held.
  holder.Release();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(blocked_ok.load(), 2);
  EXPECT_TRUE(db->Ping().ok());
}

// A connection found broken is discarded and frees its slot: with a cap of one, the retry on a
// fresh connection would otherwise wait for a slot until the deadline.
TEST_F(PoolCap, TerminatedBackendFreesItsSlotForTheRetry) {
  const std::string app = "vx_cap_terminate";
  auto db = Open(app);
  ASSERT_TRUE(db);
  db->SetMaxOpenConns(1);
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "ping" : "query");
    int64_t pid = 0;
    // With a cap of one, this pid belongs to the sole connection, the one that the next statement
    // will be given.
    ASSERT_TRUE(db->QueryRow("SELECT pg_backend_pid()", {}, &pid).ok());
    cluster_->Psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    // Termination is asynchronous. The test waits until the backend has left pg_stat_activity, so
    // the pooled connection is dead before it is used again.
    ASSERT_TRUE(rig::Process::WaitFor(
        [&] {
          return cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                std::to_string(pid)) == "0";
        },
        10s));
    auto h = db->WithDeadline(Deadline::After(10s));
    const auto t0 = Clock::now();
    int64_t next = 0;
    auto st = ping ? h->Ping() : h->QueryRow("SELECT pg_backend_pid()", {}, &next);
    ASSERT_TRUE(st.ok()) << st.error().message;
    // The retry has 10 s, but must finish within kBound; a slot still held by the dead connection
    // would use up the deadline.
    EXPECT_LT(Clock::now() - t0, kBound);
    if (!ping) {
      EXPECT_NE(next, pid);
    }
    EXPECT_FALSE(h->outcome().deadline_exceeded);
    // Just the replacement remains: the broken session is gone and no second one was opened.
    EXPECT_EQ(Sessions(app), 1);
  }
}

}  // namespace
