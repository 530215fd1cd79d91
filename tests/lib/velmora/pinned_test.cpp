// Pinned handles against a real PostgreSQL 15: what a statement sets holds for the next ones and
// reaches the pool after them unless the connection is discarded, rows and derived handles keep
// the pin, a connection to another database takes a slot of the pool's cap, a pinned connection
// that breaks is not replaced, and the deadline still bounds every pinned statement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "deadline_checks.h"
#include "rig/pg_cluster.h"
#include "session_watch.h"
#include "velmora/db.h"
#include "velmora/errors.h"

namespace {

using base::Deadline;
using namespace std::chrono_literals;
using velmora::DB;
using vtest::BackendPid;
using vtest::Exec;

constexpr const char* kOther = "vx_pin_other";

class PinnedHandle : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = rig::PgCluster::Start().release();
    if (cluster_) cluster_->Psql(std::string("CREATE DATABASE ") + kOther);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no cluster";
    watch_.emplace(*cluster_);
    ASSERT_TRUE(watch_->ok());
  }
  static std::shared_ptr<DB> Open(const std::string& app, const std::string& db = "postgres") {
    auto h = DB::Open("velmora", cluster_->Dsn("vx_trust", "", db) + " application_name=" + app);
    EXPECT_TRUE(h.ok()) << h.error().message;
    return h.ok() ? *h : nullptr;
  }
  static std::string WorkMem(DB& db) {
    std::string v;
    auto st = db.QueryRow("SHOW work_mem", {}, &v);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return v;
  }

  static rig::PgCluster* cluster_;
  std::optional<vtest::SessionWatch> watch_;
};
rig::PgCluster* PinnedHandle::cluster_ = nullptr;

// Undoing what was set is the caller's work: a connection given back keeps it, one discarded
// takes it away with it.
TEST_F(PinnedHandle, SettingHoldsOnThePinAndReachesThePoolUnlessDiscarded) {
  const struct {
    const char* name;
    bool discard;
  } cases[] = {{"given back", false}, {"discarded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(std::string("vx_pin_set_") + (c.discard ? "discard" : "keep"));
    ASSERT_TRUE(db);
    const std::string default_work_mem = WorkMem(*db);
    ASSERT_NE(default_work_mem, "1234kB");
    int64_t pinned_pid = 0;
    {
      auto pinned = db->Pinned();
      ASSERT_TRUE(Exec(*pinned, "SET work_mem = '1234kB'").ok());
      pinned_pid = BackendPid(*pinned);
      ASSERT_NE(pinned_pid, 0);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WorkMem(*pinned), "1234kB");
        EXPECT_EQ(BackendPid(*pinned), pinned_pid);
      }
      // Meanwhile the pool's statements run on connections of their own.
      EXPECT_NE(BackendPid(*db), pinned_pid);
      EXPECT_EQ(WorkMem(*db), default_work_mem);
      if (c.discard) pinned->DiscardPinned();
    }
    int64_t pid = 0;
    std::string work_mem;
    ASSERT_TRUE(
        db->QueryRow("SELECT pg_backend_pid(), current_setting('work_mem')", {}, &pid, &work_mem)
            .ok());
    if (c.discard) {
      EXPECT_NE(pid, pinned_pid);
      EXPECT_EQ(work_mem, default_work_mem);
      EXPECT_FALSE(watch_->Alive(pinned_pid)) << "the discarded session is still on the server";
    } else {
      EXPECT_EQ(pid, pinned_pid) << "the pinned connection did not go back to the pool";
      EXPECT_EQ(work_mem, "1234kB");
    }
  }
}

TEST_F(PinnedHandle, RowsAndDerivedHandlesKeepThePin) {
  auto db = Open("vx_pin_rows");
  ASSERT_TRUE(db);
  auto pinned = db->Pinned();
  auto step = pinned->WithOwnOutcome();
  auto later = pinned->WithDeadline(Deadline::After(60s));
  ASSERT_TRUE(Exec(*step, "SET work_mem = '2345kB'").ok());
  const int64_t pid = BackendPid(*pinned);
  ASSERT_NE(pid, 0);
  const struct {
    const char* name;
    DB* handle;
  } handles[] = {{"with its own outcome", step.get()}, {"with a deadline", later.get()}};
  for (const auto& h : handles) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(BackendPid(*h.handle), pid);
    EXPECT_EQ(WorkMem(*h.handle), "2345kB");
  }
  {
    auto rows = later->Query("SELECT pg_backend_pid() FROM generate_series(1, 2)");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // The one connection is the rows' until they end.
    auto busy = step->Ping();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message, "pq: the pinned connection is in use by another statement");
    pinned.reset();
    step.reset();
    later.reset();
    EXPECT_NE(BackendPid(*db), pid) << "the pool had the pinned connection while rows read it";
    int64_t seen = 0, count = 0;
    while (rows->Next()) {
      ASSERT_TRUE(rows->Scan(&seen).ok());
      EXPECT_EQ(seen, pid);
      ++count;
    }
    EXPECT_TRUE(rows->Err().ok());
    EXPECT_EQ(count, 2);
  }
  // Rows and handles gone: back on top of the pool's idle connections.
  EXPECT_EQ(BackendPid(*db), pid);
  EXPECT_EQ(WorkMem(*db), "2345kB");
}

// With a cap of one, the idle connection of the pool gives its slot to a pinned connection to
// another database, and the pool's statements wait for that slot until the handle is gone.
TEST_F(PinnedHandle, OtherDatabaseConnectionTakesASlotOfTheCap) {
  const std::string app = "vx_pin_cap";
  auto db = Open(app);
  ASSERT_TRUE(db);
  db->SetMaxOpenConns(1);
  const int64_t idle_pid = BackendPid(*db);
  ASSERT_NE(idle_pid, 0);

  // A session of its own in the other database holds the lock the pinned statement will wait for.
  auto holder_db = Open("vx_pin_cap_holder", kOther);
  ASSERT_TRUE(holder_db);
  auto holder = holder_db->Pinned();
  ASSERT_TRUE(Exec(*holder, "SELECT pg_advisory_lock(4242)").ok());

  auto pinned = db->Pinned(kOther);
  const int64_t pinned_pid = BackendPid(*pinned);
  ASSERT_NE(pinned_pid, 0);
  EXPECT_NE(pinned_pid, idle_pid);
  EXPECT_FALSE(watch_->Alive(idle_pid)) << "the idle connection still held its slot";
  EXPECT_EQ(watch_->OfApp(app), 1);

  std::atomic<bool> pinned_gone{false};
  base::Status behind_lock;
  std::thread busy([&] {
    behind_lock = Exec(*pinned, "SELECT pg_advisory_lock(4242)");
    pinned_gone = true;
    pinned.reset();
  });
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return watch_->Count("application_name = $1 AND datname = $2 AND wait_event_type = 'Lock'",
                             {app, kOther}) == 1;
      },
      10s));

  // The pinned handle in use: a statement of the pool finds no slot until its deadline.
  auto short_wait = db->WithDeadline(Deadline::After(500ms));
  vtest::ExpectDeadline(short_wait->Ping());
  EXPECT_EQ(watch_->OfApp(app), 1) << "a connection beyond the cap was opened";

  // One that may wait runs once the pinned handle is gone.
  base::Status waited;
  bool ran_after_pin = false;
  int64_t waited_pid = 0;
  std::string waited_db;
  std::thread waiter([&] {
    auto h = db->WithDeadline(Deadline::After(60s));
    waited =
        h->QueryRow("SELECT pg_backend_pid(), current_database()", {}, &waited_pid, &waited_db);
    ran_after_pin = pinned_gone.load();
  });
  EXPECT_TRUE(Exec(*holder, "SELECT pg_advisory_unlock(4242)").ok());
  busy.join();
  waiter.join();
  EXPECT_TRUE(behind_lock.ok()) << behind_lock.error().message;
  ASSERT_TRUE(waited.ok()) << waited.error().message;
  EXPECT_TRUE(ran_after_pin) << "the pool's statement ran while the pinned handle held the slot";
  EXPECT_EQ(waited_db, "postgres");
  EXPECT_NE(waited_pid, pinned_pid);
  EXPECT_FALSE(watch_->Alive(pinned_pid));
  EXPECT_EQ(watch_->OfApp(app), 1);
}

TEST_F(PinnedHandle, BrokenPinnedConnectionIsNotReplaced) {
  const struct {
    const char* name;
    std::string database;
    std::string app;
  } cases[] = {{"the pool's", "", "vx_pin_broken_pool"},
               {"another database's", kOther, "vx_pin_broken_other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(c.app);
    ASSERT_TRUE(db);
    auto pinned = db->WithDeadline(Deadline::After(60s))->Pinned(c.database);
    ASSERT_TRUE(Exec(*pinned, "SET work_mem = '3456kB'").ok());
    const int64_t pid = BackendPid(*pinned);
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(watch_->Kill(pid));
    // What was set went with the session: no statement after it runs, on any session.
    for (int i = 0; i < 2; ++i) {
      std::string work_mem;
      auto st = pinned->QueryRow("SHOW work_mem", {}, &work_mem);
      ASSERT_FALSE(st.ok()) << "ran on a new session, work_mem " << work_mem;
      EXPECT_TRUE(velmora::IsBadConn(st.error())) << st.error().message;
      EXPECT_TRUE(pinned->IsConnectionFailure(st.error())) << st.error().message;
    }
    EXPECT_TRUE(pinned->outcome().connection_failed);
    EXPECT_EQ(watch_->OfApp(c.app), 0) << "a session was opened in place of the broken one";
    pinned.reset();
    // The pool is not held back by it.
    std::string database;
    auto st = db->QueryRow("SELECT current_database()", {}, &database);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(database, "postgres");
  }
}

// An idle connection the server already closed is no pinned connection yet: nothing was set on
// it, so the first statement of the handle takes another, as any statement of the pool would.
TEST_F(PinnedHandle, StaleIdleConnectionIsNotPinned) {
  const struct {
    const char* name;
    int cap;
  } cases[] = {{"no cap", 0}, {"a cap of one", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "vx_pin_stale_" + std::to_string(c.cap);
    auto db = Open(app);
    ASSERT_TRUE(db);
    db->SetMaxOpenConns(c.cap);
    const int64_t stale = BackendPid(*db);
    ASSERT_NE(stale, 0);
    ASSERT_TRUE(watch_->Kill(stale));
    auto pinned = db->WithDeadline(Deadline::After(60s))->Pinned();
    auto st = Exec(*pinned, "SET work_mem = '4567kB'");
    ASSERT_TRUE(st.ok()) << st.error().message;
    const int64_t pid = BackendPid(*pinned);
    EXPECT_NE(pid, stale);
    EXPECT_EQ(WorkMem(*pinned), "4567kB");
    EXPECT_EQ(BackendPid(*pinned), pid);
    EXPECT_FALSE(pinned->outcome().connection_failed);
    EXPECT_EQ(watch_->OfApp(app), 1);
  }
}

TEST_F(PinnedHandle, DeadlineCutsAPinnedStatement) {
  const struct {
    const char* name;
    std::string database;
    std::string app;
  } cases[] = {{"the pool's", "", "vx_pin_cut_pool"},
               {"another database's", kOther, "vx_pin_cut_other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(c.app);
    ASSERT_TRUE(db);
    auto pinned = db->WithDeadline(Deadline::After(1s))->Pinned(c.database);
    ASSERT_TRUE(pinned->Ping().ok());
    const auto t0 = vtest::Clock::now();
    vtest::ExpectDeadline(Exec(*pinned, "SELECT pg_sleep(30)"));
    EXPECT_LT(vtest::Since(t0), vtest::kBound);
    EXPECT_TRUE(pinned->outcome().deadline_exceeded);
    // Later statements of the handle end at once, past the deadline.
    vtest::ExpectDeadline(pinned->Ping());
    // Nothing of the cut statement runs on the server.
    EXPECT_TRUE(rig::Process::WaitFor(
        [&] { return watch_->Count("application_name = $1 AND state = 'active'", {c.app}) == 0; },
        10s));
  }
}

}  // namespace
