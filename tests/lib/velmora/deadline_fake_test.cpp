// Deadlines against scripted servers, for what a real server does not show: a log-in or TLS
// handshake that never completes, rows that stop half way, a server that never reads and a full
// accept queue. A message cut in two by the deadline is in socket_stream_test.cpp, a resolver
// that stalls in host_lookup_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "deadline_checks.h"
#include "fake_server.h"
#include "net_helpers.h"
#include "rig/process.h"
#include "velmora/db.h"
#include "velmora/errors.h"
#include "velmora/values.h"
#include "velmora/wire.h"

namespace {

using base::Deadline;
using namespace std::chrono_literals;
using velmora::DB;
using vtest::Clock;
using vtest::ExpectDeadline;
using vtest::kBound;
using vtest::ServerSide;
using vtest::Since;

// Reports a failed open as a non-fatal failure and returns null, so each caller has to assert the
// pointer before using it.
std::shared_ptr<DB> Open(const std::string& dsn) {
  auto db = DB::Open("velmora", dsn);
  EXPECT_TRUE(db.ok()) << db.error().message;
  return db.ok() ? *db : nullptr;
}

// Waits (bounded) until `flag` holds under `mu`.
bool WaitFlag(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& flag,
              std::chrono::milliseconds timeout = 10s) {
  std::unique_lock lock(mu);
  // The predicate runs with `mu` held, so `flag` must not lock it again. On timeout the result is
  // whatever `flag` says at that moment.
  return cv.wait_for(lock, timeout, flag);
}

// `raw` still carries its leading length word, so the request code sits at offset 4. The size is
// compared first, which keeps substr within range for shorter messages.
bool IsCancelRequest(const std::string& raw) {
  return raw.size() == 16 && raw.substr(4, 4) == vtest::I32(80877102);
}

// A server that takes the connection and then says nothing more, at four points of opening.
// The session check after log-in is a statement: the server is asked to cancel it.
TEST(DeadlineFake, OpeningThatNeverCompletesEndsAtTheDeadline) {
  // kTlsAnswer leaves the client's TLS request unanswered, while kTlsHandshake agrees to TLS and
  // then stays silent. kLogIn never answers the startup message.
  enum class Stall { kLogIn, kTlsAnswer, kTlsHandshake, kSessionCheck };
  const struct {
    const char* name;
    Stall stall;
    // Goes last into the connection string, which lets the session-check case append a second
    // setting after the mode.
    std::string sslmode;
    std::function<base::Status(DB&)> call;
  } cases[] = {
      {"ping, log-in", Stall::kLogIn, "disable", [](DB& db) { return db.Ping(); }},
      {"query, log-in", Stall::kLogIn, "disable",
       [](DB& db) {
         int64_t v = 0;
         return db.QueryRow("SELECT $1::int8", {"1"}, &v);
       }},
      {"query, TLS request", Stall::kTlsAnswer, "require",
       [](DB& db) {
         int64_t v = 0;
         return db.QueryRow("SELECT 1", {}, &v);
       }},
      {"ping, TLS handshake", Stall::kTlsHandshake, "require", [](DB& db) { return db.Ping(); }},
      {"ping, session check", Stall::kSessionCheck, "disable target_session_attrs=read-write",
       [](DB& db) { return db.Ping(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed_by_client{false};
    std::mutex mu;
    std::string cancel_raw;
    // The handler captures the variables above by reference, so the listener is declared after
    // them and destroyed before them.
    vtest::FakeListener server([&](ServerSide& s, int) {
      auto first = s.ReadStartup();
      if (!first) return;
      // The cancel request comes in on a connection of its own, so the same handler has to tell it
      // apart from a session's startup message.
      if (IsCancelRequest(first->raw)) {
        std::lock_guard l(mu);
        cancel_raw = first->raw;
        return;
      }
      if (c.stall == Stall::kTlsHandshake) s.Send("S");
      // Only this case gets past log-in. Should the client send anything but the expected check,
      // the handler leaves with `closed_by_client` still false and the test fails on that.
      if (c.stall == Stall::kSessionCheck) {
        s.Send(vtest::LoginDone());
        auto check = s.Read();
        if (!check || check->body != vtest::Str("show transaction_read_only")) return;
      }
      closed_by_client = s.WaitClosed(10000);
    });
    auto db = Open("host=127.0.0.1 port=" + std::to_string(server.port()) +
                   " user=tester password=secret dbname=db sslmode=" + c.sslmode);
    ASSERT_TRUE(db);
    auto h = db->WithDeadline(Deadline::After(1s));
    const auto t0 = Clock::now();
    base::Status st = c.call(*h);
    const auto took = Since(t0);
    ExpectDeadline(st);
    // The deadline starts counting just before `t0` is taken, so a call that ends exactly on time
    // can measure a little under 1s.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    EXPECT_FALSE(h->outcome().stream_broken);
    EXPECT_FALSE(db->outcome().deadline_exceeded) << "outcomes belong to their handle";
    // The flag is set by the server's thread some time after the client closes, so it is polled
    // rather than read once.
    EXPECT_TRUE(rig::Process::WaitFor([&] { return closed_by_client.load(); }, 5s))
        << "the cut connection was left open";
    // A cancel request needs the process id and key that a server hands out at log-in. The other
    // cases stop before that, so they may open no second connection.
    if (c.stall == Stall::kSessionCheck) {
      EXPECT_EQ(server.accepted(), 2) << "the session and its cancel request";
      std::lock_guard l(mu);
      // Length, request code, process id and key. The client can know 4242 and 777 only from the
      // log-in reply, so this shows that it cancels its own session.
      EXPECT_EQ(cancel_raw,
                vtest::I32(16) + vtest::I32(80877102) + vtest::I32(4242) + vtest::I32(777));
    } else {
      EXPECT_EQ(server.accepted(), 1) << "a statement whose deadline passed was retried";
    }
  }
}

// The session sends a few rows and falls silent; a second connection takes the cancel request.
// The session is kept only when the cancel is confirmed (the cancel connection hung up) and the
// session reached ReadyForQuery within the grace.
TEST(DeadlineFake, RowsThatStopAreCancelledOnASecondConnection) {
  const struct {
    const char* name;
    bool session_answers_cancel;
    bool cancel_conn_hangs_up;
    // True only where both flags before it are true; either one missing must cost the session.
    bool reused;
  } cases[] = {
      {"confirmed", true, true, true},
      {"session stays silent", false, true, false},
      {"cancel never confirmed", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> cancel_raw;
    std::atomic<int> later_statements{0};
    std::atomic<bool> session_closed{false};
    // Lets the handler that holds the cancel connection open leave at the end of the case.
    std::atomic<bool> finish{false};

    // `index` numbers the connections from 0: the session is 0 and the cancel request 1. A
    // replacement session, where one is needed, is 2.
    vtest::FakeListener server([&](ServerSide& s, int index) {
      auto first = s.ReadStartup();
      if (!first) return;
      if (IsCancelRequest(first->raw)) {
        {
          // The lock covers just the assignment. Held through the wait below, it would keep the
          // session's handler from ever seeing `cancel_raw`.
          std::lock_guard l(mu);
          cancel_raw = first->raw;
        }
        cv.notify_all();
        // Keeping this connection open withholds the confirmation. The wait has its own limit, so
        // a test that fails before setting `finish` still comes to an end.
        if (!c.cancel_conn_hangs_up) {
          rig::Process::WaitFor([&] { return finish.load(); }, 20s);
        }
        return;
      }
      s.Send(vtest::LoginDone());
      bool cut = false;
      while (auto m = s.Read()) {
        if (m->type != 'Q') break;
        if (index == 0 && !cut) {
          cut = true;
          // Three rows with neither a completion nor a ReadyForQuery after them, so the client has
          // to go on waiting for more.
          s.Send(vtest::RowDesc({{"n", velmora::oid::kInt8}}) + vtest::DataRow({"1"}) +
                 vtest::DataRow({"2"}) + vtest::DataRow({"3"}));
          // Nothing more is sent until the cancel request is in, so the order is fixed: rows,
          // deadline, cancel, then the answer or silence.
          if (!WaitFlag(mu, cv, [&] { return cancel_raw.has_value(); })) return;
          if (!c.session_answers_cancel) {
            session_closed = s.WaitClosed(10000);
            return;
          }
          // The reply a real server gives to a cancelled statement. The ReadyForQuery behind the
          // error is what puts the session back at a statement boundary, where it can be used
          // again.
          s.Send(vtest::SimpleError("57014", "canceling statement due to user request") +
                 vtest::Ready());
          continue;
        }
        // Counts statements after the cut on whichever session serves them; the cut one never gets
        // here.
        ++later_statements;
        s.Send(vtest::RowDesc({{"n", velmora::oid::kInt8}}) + vtest::DataRow({"42"}) +
               vtest::Complete("SELECT 1") + vtest::Ready());
      }
      // Reached when the first session's read loop ends, that is when its connection ends or
      // something other than a simple query comes in. The index keeps a replacement session from
      // setting the flag.
      if (index == 0) session_closed = true;
    });

    auto db = Open(server.Dsn());
    ASSERT_TRUE(db);
    auto h = db->WithDeadline(Deadline::After(1s));
    const auto t0 = Clock::now();
    auto rows = h->Query("SELECT n FROM somewhere");
    // Query succeeds although the statement never finishes, since rows arrive before the deadline;
    // the failure comes out later through Next and Err.
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    std::vector<int64_t> got;
    while (rows->Next()) {
      int64_t n = 0;
      ASSERT_TRUE(rows->Scan(&n).ok());
      got.push_back(n);
    }
    const auto took = Since(t0);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3})) << "rows read before the cut stand";
    ExpectDeadline(rows->Err());
    // This time includes sending the cancel and waiting out the grace, so with a 1s deadline both
    // together have under 2s, even where the session never answers.
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(rows->CloseWithStatus().ok()) << "the error was reported once, by Next";
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    // Rows had already reached the caller when the statement failed, unlike in the opening test,
    // where the same field stays false.
    EXPECT_TRUE(h->outcome().stream_broken);
    {
      std::lock_guard l(mu);
      ASSERT_TRUE(cancel_raw.has_value());
      EXPECT_EQ(*cancel_raw,
                vtest::I32(16) + vtest::I32(80877102) + vtest::I32(4242) + vtest::I32(777));
    }

    // The next statement: on the same session when it was kept, on a new one otherwise.
    auto next = db->WithDeadline(Deadline::After(5s));
    int64_t v = 0;
    auto st = next->QueryRow("SELECT 42", {}, &v);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(next->outcome().deadline_exceeded);
    if (c.reused) {
      EXPECT_EQ(server.accepted(), 2) << "session and cancel connection only";
      EXPECT_EQ(later_statements.load(), 1);
      EXPECT_FALSE(session_closed.load());
    } else {
      EXPECT_EQ(server.accepted(), 3) << "the session was given up and a new one opened";
      EXPECT_TRUE(rig::Process::WaitFor([&] { return session_closed.load(); }, 5s));
    }
    // Frees the handler still holding the cancel connection, which would otherwise sit out its
    // 20s.
    finish = true;
    db.reset();
    h.reset();
    next.reset();
  }
}

// A server that never reads: the statement's write blocks once the socket buffers are full.
TEST(DeadlineFake, WriteThatCannotLeaveEndsAtTheDeadlineAndDropsTheConnection) {
  std::atomic<bool> release{false};
  std::atomic<bool> closed_by_client{false};
  vtest::FakeListener server([&](ServerSide& s, int) {
    if (!s.ReadStartup()) return;
    s.Send(vtest::LoginDone());
    // Not a byte of the statement is read until the test has its error, so the socket buffers
    // cannot drain and let the write finish.
    rig::Process::WaitFor([&] { return release.load(); }, 30s);
    closed_by_client = s.WaitClosed(10000);
  });
  // Built before the deadline starts: under a sanitizer on a busy machine this alone can take
  // most of a second.
  const std::string huge = "SELECT 1 -- " + std::string(32 << 20, 'x');
  auto db = Open(server.Dsn());
  ASSERT_TRUE(db);
  auto h = db->WithDeadline(Deadline::After(1s));
  const auto t0 = Clock::now();
  auto rows = h->Query(huge);
  const auto took = Since(t0);
  ASSERT_FALSE(rows.ok());
  ExpectDeadline(rows.error());
  EXPECT_LT(took, kBound);
  release = true;
  EXPECT_TRUE(rig::Process::WaitFor([&] { return closed_by_client.load(); }, 10s))
      << "a half-written connection must be closed";
  // One connection in all: the statement was neither retried nor followed by a cancel request.
  EXPECT_EQ(server.accepted(), 1);
}

// Checks by counting: connections and statements seen by the server must be the same before and
// after three calls on an expired handle. The server answers each query as an empty one, which is
// enough for Ping.
TEST(DeadlineFake, PassedDeadlineFailsWithoutTouchingPoolOrNetwork) {
  std::atomic<int> statements{0};
  vtest::FakeListener server([&](ServerSide& s, int) {
    if (!s.ReadStartup()) return;
    s.Send(vtest::LoginDone());
    while (auto m = s.Read()) {
      if (m->type != 'Q') break;
      ++statements;
      s.Send(vtest::Msg('I', "") + vtest::Ready());
    }
  });
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "an idle connection in the pool" : "empty pool");
    auto db = Open(server.Dsn());
    ASSERT_TRUE(db);
    // With an idle connection the calls could reach the server without dialling, so the statement
    // count matters here; with an empty pool it is the connection count.
    if (warm) {
      ASSERT_TRUE(db->Ping().ok());
    }
    // The server serves both rounds and its counts carry over, so they are compared with a
    // snapshot and not with zero.
    const int accepted = server.accepted(), before = statements;
    auto h = db->WithDeadline(Deadline::At(Clock::now() - 1s));
    ExpectDeadline(h->Ping());
    auto rows = h->Query("SELECT 1");
    ASSERT_FALSE(rows.ok());
    ExpectDeadline(rows.error());
    int64_t v = 0;
    ExpectDeadline(h->QueryRow("SELECT $1::int8", {"1"}, &v));
    EXPECT_TRUE(h->outcome().deadline_exceeded);
    // The server counts on other threads, and something that must not happen cannot be polled for.
    // The pause gives a stray connection or statement time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.accepted(), accepted);
    EXPECT_EQ(statements.load(), before);
    // The plain handle is untouched by it.
    EXPECT_TRUE(db->Ping().ok());
  }
}

// A listener whose accept queue is full never completes a dial; connect_timeout and the
// deadline both bound it, whichever ends first, each with its own error.
TEST(DeadlineFake, DialIntoAFullAcceptQueue) {
  vtest::Listener silent;
  // From here on the queue has no room, so a new connection attempt gets no answer at all, neither
  // accepted nor refused.
  silent.Fill();
  const std::string port = std::to_string(silent.port());
  const struct {
    int connect_timeout;
    std::chrono::seconds deadline;
    bool want_deadline;
  } cases[] = {{0, 1s, true}, {30, 1s, true}, {1, 30s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("connect_timeout=" + std::to_string(c.connect_timeout));
    auto db = Open("host=127.0.0.1 port=" + port +
                   " user=tester dbname=db sslmode=disable connect_timeout=" +
                   std::to_string(c.connect_timeout));
    ASSERT_TRUE(db);
    auto h = db->WithDeadline(Deadline::After(c.deadline));
    const auto t0 = Clock::now();
    auto st = h->Ping();
    const auto took = Since(t0);
    EXPECT_LT(took, kBound);
    ASSERT_FALSE(st.ok());
    if (c.want_deadline) {
      ExpectDeadline(st);
    } else {
      // A connect timeout names the host, user and database and the dial that failed, whereas a
      // passed deadline gives only its own fixed text.
      EXPECT_EQ(st.error().message, "failed to connect to `host=127.0.0.1 port=" + port +
                                        " user=tester database=db`: dial error dial tcp "
                                        "127.0.0.1:" +
                                        port + ": i/o timeout");
      EXPECT_FALSE(h->outcome().deadline_exceeded);
    }
  }
}

}  // namespace
