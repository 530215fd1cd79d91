// The pool against a real PostgreSQL 15: log-in methods, statements of every type the
// exporter reads, scanning and its failures, ping, broken connections and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_server.h"
#include "rig/pg_cluster.h"
#include "velmora/db.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace {

using velmora::DB;

// One cluster serves the whole suite, so what a test leaves behind on the server is still there
// for the next. Tests that look for their own sessions therefore pass their own application_name
// and filter pg_stat_activity by it.
class PoolTest : public testing::Test {
 protected:
  // release() hands ownership to the raw static pointer, so TearDownTestSuite must delete it. A
  // null pointer from Start() is kept as it is and turns into skipped tests in SetUp.
  static void SetUpTestSuite() { cluster_ = rig::PgCluster::Start().release(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // A skip raised here keeps the test body from running, which is why the tests use cluster_
  // without checking it.
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no cluster";
  }
  // EXPECT does not stop the caller, so a failed open comes back as null and the test has to check
  // the handle before using it. Success says nothing about the server: the connection is made by
  // the first call that needs one, as the unreachable-server test shows.
  static std::shared_ptr<DB> Open(const std::string& dsn) {
    auto db = DB::Open("velmora", dsn);
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  }
  // The extra text is appended to the DSN after a space, so it has to be in the same key=value
  // form, such as "timezone=Asia/Kolkata".
  static std::shared_ptr<DB> OpenTrust(const std::string& extra = "") {
    return Open(cluster_->Dsn("vx_trust") + " " + extra);
  }
  static rig::PgCluster* cluster_;
};
rig::PgCluster* PoolTest::cluster_ = nullptr;

TEST_F(PoolTest, LogInMethods) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string want_sqlstate;  // empty: log-in succeeds
    // Only the end is compared, so text that the log-in puts before the server's message does not
    // matter.
    std::string want_tail;      // the end of the error text
  } cases[] = {
      {"trust", "vx_trust", "", "", ""},
      {"cleartext", "vx_password", "pw-secret", "", ""},
      {"md5", "vx_md5", "md5-secret", "", ""},
      {"cleartext, wrong password", "vx_password", "nope", "28P01",
       "pq: password authentication failed for user \"vx_password\""},
      {"md5, wrong password", "vx_md5", "nope", "28P01",
       "pq: password authentication failed for user \"vx_md5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(cluster_->Dsn(c.user, c.password));
    // Wrong passwords get past this point too; they are refused at the Ping below, where the
    // log-in takes place.
    ASSERT_TRUE(db);
    auto st = db->Ping();
    if (c.want_sqlstate.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
      std::string who;
      EXPECT_TRUE(db->QueryRow("SELECT current_user", {}, &who).ok());
      // Asking the server who is logged in proves that the session belongs to the user of the
      // case, not merely that some log-in worked.
      EXPECT_EQ(who, c.user);
      continue;
    }
    ASSERT_FALSE(st.ok());
    const std::string& msg = st.error().message;
    // Has to stop the test when it fails: with a message shorter than the tail, the unsigned
    // subtraction in the next line would wrap and substr would throw.
    ASSERT_GE(msg.size(), c.want_tail.size());
    EXPECT_EQ(msg.substr(msg.size() - c.want_tail.size()), c.want_tail) << msg;
    const auto* rec = velmora::FindServerError(st.error());
    ASSERT_NE(rec, nullptr) << msg;
    EXPECT_EQ(rec->sqlstate, c.want_sqlstate);
    EXPECT_EQ(rec->severity, "FATAL");
  }
}

// Without arguments the query takes the simple flow, with one it takes the extended flow. The same
// columns are read in both, so any difference in how the two flows decode a type shows up as a
// failure in one trace only.
TEST_F(PoolTest, ValuesOfEveryTypeInBothFlows) {
  auto db = OpenTrust("timezone=Asia/Kolkata");
  ASSERT_TRUE(db);
  // The int8 is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992. The numeric has a trailing zero to show that its scale survives when it is
  // read as text.
  const std::string select =
      "SELECT 7::int2, -70000::int4, 9007199254740993::int8, 2.5::float8, 12.50::numeric, "
      "'tëxt'::text, true, '2024-03-10 12:34:56.123456+02'::timestamptz, NULL::int8";
  for (bool with_params : {false, true}) {
    SCOPED_TRACE(with_params ? "extended" : "simple");
    std::string sql = select;
    std::vector<std::string> args;
    if (with_params) {
      sql += ", $1::text";
      args = {"param"};
    }
    auto rows = db->Query(sql, args);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // Next() returns false both at the end of the rows and on an error, so Err() is checked before
    // its message is read.
    ASSERT_TRUE(rows->Next()) << (rows->Err().ok() ? "" : rows->Err().error().message);
    int64_t i2 = 0, i4 = 0, i8 = 0;
    double f = 0, num_d = 0;
    std::string num, text, b_text, ts;
    bool b = false;
    // Starts with a value, so that the later check proves the NULL cleared it rather than left it
    // alone.
    std::optional<int64_t> null_int = 1;
    std::optional<std::string> param;
    // The destinations go by position and must match the number of columns, hence the extra one
    // when the parameter adds a tenth column.
    std::vector<velmora::ScanDest> dest = {&i2, &i4, &i8, &f, &num, &text, &b, &ts, &null_int};
    if (with_params) dest.push_back(&param);
    auto st = rows->ScanInto(dest);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(i2, 7);
    EXPECT_EQ(i4, -70000);
    EXPECT_EQ(i8, 9007199254740993);
    EXPECT_EQ(f, 2.5);
    EXPECT_EQ(num, "12.50");
    EXPECT_EQ(text, "tëxt");
    EXPECT_TRUE(b);
    // 12:34:56 at +02 is 10:34:56 UTC, and the session's zone, set in the DSN, adds 5:30, giving
    // 16:04:56.
    EXPECT_EQ(ts, "2024-03-10T16:04:56.123456+05:30");
    EXPECT_FALSE(null_int.has_value());
    if (with_params) {
      EXPECT_EQ(param, std::optional<std::string>("param"));
    }
    // The same columns into other destinations.
    double small_d = 0, f_again = 0;
    std::string i4_text;
    dest = {&small_d, &i4_text, &i8, &f_again, &num_d, &text, &b_text, &ts, &null_int};
    if (with_params) dest.push_back(&param);
    // There is no Next() in between: scanning does not use up the row, so it can be read again
    // into other types.
    st = rows->ScanInto(dest);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(small_d, 7.0);
    EXPECT_EQ(i4_text, "-70000");
    EXPECT_EQ(f_again, 2.5);
    EXPECT_EQ(num_d, 12.5);
    EXPECT_EQ(b_text, "true");
    EXPECT_FALSE(rows->Next());
    EXPECT_TRUE(rows->Err().ok());
  }
}

TEST_F(PoolTest, ScanFailuresNoRowsAndServerErrors) {
  auto db = OpenTrust();
  ASSERT_TRUE(db);
  int64_t n = 0;
  using base::ErrorKind;
  namespace error = velmora::error;
  // Scan failures carry the general kind, while no rows and server errors have kinds of their own.
  // The fraction 1.5 is refused rather than rounded to fit an integer.
  struct Case {
    const char* sql;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"SELECT NULL::int8 AS x",
       "sql: Scan error on column index 0, name \"x\": converting NULL to int64 is unsupported",
       base::error::kOther},
      {"SELECT 'abc'::text AS x",
       "sql: Scan error on column index 0, name \"x\": converting driver.Value type string "
       "(\"abc\") to a int64: invalid syntax",
       base::error::kOther},
      {"SELECT 1.5::numeric AS y",
       "sql: Scan error on column index 0, name \"y\": converting driver.Value type []uint8 "
       "(\"1.5\") to a int64: invalid syntax",
       base::error::kOther},
      {"SELECT 1 WHERE false", "sql: no rows in result set", error::kNoRows},
      {"SELECT * FROM no_such_table", "pq: relation \"no_such_table\" does not exist",
       error::kServer},
  };
  for (const auto& c : cases) {
    auto st = db->QueryRow(c.sql, {}, &n);
    ASSERT_FALSE(st.ok()) << c.sql;
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(st.error().kind, c.kind) << c.sql;
    // Checked in both directions: each predicate must be true for its own kind and false for the
    // others.
    EXPECT_EQ(velmora::IsNoRows(st.error()), c.kind == error::kNoRows) << c.sql;
    EXPECT_EQ(velmora::IsServerError(st.error()), c.kind == error::kServer) << c.sql;
  }
  auto st = db->QueryRow("SELECT * FROM no_such_table", {}, &n);
  EXPECT_EQ(velmora::SqlState(st.error()), "42P01");
  // A parameterised statement that fails on the server keeps its SQLSTATE too.
  st = db->QueryRow("SELECT $1::int8", {"zz"}, &n);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(velmora::SqlState(st.error()), "22P02");
  // Two placeholders but one argument: the mismatch must come back as an error, not as a missing
  // value taken for NULL.
  st = db->QueryRow("SELECT $1::int8 + $2::int8", {"1"}, &n);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "pq: got 1 parameters but the statement requires 2");
  // After all that the handle still works.
  ASSERT_TRUE(db->QueryRow("SELECT $1::int8 * 2", {"21"}, &n).ok());
  EXPECT_EQ(n, 42);
}

// Both the driver name and the DSN are judged by Open itself, so no ping is needed to see these
// refusals.
TEST_F(PoolTest, OpenRefusals) {
  auto db = DB::Open("postgres", cluster_->Dsn("vx_trust"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "sql: unknown driver \"postgres\" (forgotten import?)");
  EXPECT_TRUE(DB::Open("feldra", cluster_->Dsn("vx_trust")).ok());
  EXPECT_FALSE(DB::Open("velmora", "host=x port=0").ok());
}

TEST_F(PoolTest, RowsAreStreamedAndAnEarlyCloseLeavesTheConnectionUsable) {
  auto db = OpenTrust();
  ASSERT_TRUE(db);
  auto rows = db->Query("SELECT g, g * 2 FROM generate_series(1, 50000) g");
  ASSERT_TRUE(rows.ok());
  // PostgreSQL calls an expression without an alias "?column?", and the client passes that name on
  // unchanged.
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"g", "?column?"}));
  int64_t sum = 0, count = 0;
  while (rows->Next()) {
    int64_t g = 0, d = 0;
    ASSERT_TRUE(rows->Scan(&g, &d).ok());
    EXPECT_EQ(d, 2 * g);
    sum += g;
    ++count;
  }
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(count, 50000);
  // The product 2,500,050,000 is beyond a 32-bit int, so the multiplication has to start in 64
  // bits even though the halved result would fit.
  EXPECT_EQ(sum, int64_t{50000} * 50001 / 2);

  for (int i = 0; i < 3; ++i) {
    auto early = db->Query("SELECT g FROM generate_series(1, 20000) g");
    ASSERT_TRUE(early.ok());
    ASSERT_TRUE(early->Next());
    // Nearly 20000 rows are still unread here. The next statement must get its own 5 and not a
    // leftover row of this result.
    early->Close();
    int64_t v = 0;
    ASSERT_TRUE(db->QueryRow("SELECT 5", {}, &v).ok());
    EXPECT_EQ(v, 5);
  }

  // An error after some rows ends them with the server's error.
  auto failing = db->Query("SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  // The query itself succeeds, since the failure comes only while rows are read: g = 1 gives 5, g
  // = 2 gives 10, and g = 3 divides by zero.
  ASSERT_TRUE(failing.ok());
  int seen = 0;
  while (failing->Next()) ++seen;
  EXPECT_EQ(seen, 2);
  ASSERT_FALSE(failing->Err().ok());
  EXPECT_EQ(failing->Err().error().message, "pq: division by zero");
  EXPECT_EQ(velmora::SqlState(failing->Err().error()), "22012");
}

TEST_F(PoolTest, TerminatedBackendIsDiscardedAndTheStatementRetried) {
  auto db = OpenTrust("application_name=vx_terminate");
  ASSERT_TRUE(db);
  for (int round = 0; round < 3; ++round) {
    int64_t pid = 0;
    ASSERT_TRUE(db->QueryRow("SELECT pg_backend_pid()", {}, &pid).ok());
    cluster_->Psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    // pg_terminate_backend only signals the backend. Without waiting for it to leave
    // pg_stat_activity, the next statement might still reach the old session.
    ASSERT_TRUE(rig::Process::WaitFor(
        [&] {
          return cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                std::to_string(pid)) == "0";
        },
        std::chrono::seconds(10)));
    int64_t next = 0;
    // The middle round recovers through Ping and the others through a query. Ping yields no pid,
    // so next stays 0 in that round and is not compared.
    auto st = round == 1 ? db->Ping() : db->QueryRow("SELECT pg_backend_pid()", {}, &next);
    ASSERT_TRUE(st.ok()) << st.error().message;
    if (round != 1) {
      EXPECT_NE(next, pid);
    }
  }
}

TEST_F(PoolTest, ServerVersionIsTheLogInsAndTheNextStatementRunsOnThatConnection) {
  auto db = OpenTrust("application_name=vx_server_version");
  ASSERT_TRUE(db);
  for (int round = 0; round < 2; ++round) {  // a new connection, then the idle one
    auto v = db->ServerVersion();
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(*v, cluster_->Psql("SHOW server_version"));
    EXPECT_EQ(cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                             "'vx_server_version'"),
              "1");
  }
  int64_t pid = 0;
  ASSERT_TRUE(db->QueryRow("SELECT pg_backend_pid()", {}, &pid).ok());
  // The one session of the handle, no second one opened.
  EXPECT_EQ(cluster_->Psql("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE "
                           "application_name = 'vx_server_version'"),
            std::to_string(pid));
}

TEST_F(PoolTest, ConcurrentStatementsOnOneHandle) {
  auto db = OpenTrust("application_name=vx_concurrent");
  ASSERT_TRUE(db);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int64_t v = 0;
        // With i below 200 the values of different threads do not overlap (thread 3, step 7
        // expects 3007), so an answer delivered to the wrong thread is noticed. Even steps use the
        // extended flow, odd ones the simple flow.
        int64_t want = int64_t{t} * 1000 + i;
        auto st = (i % 2 == 0) ? db->QueryRow("SELECT $1::int8", {std::to_string(want)}, &v)
                               : db->QueryRow("SELECT " + std::to_string(want), {}, &v);
        if (!st.ok() || v != want) {
          // The counter lets one thread through to record its message. The main thread reads it
          // after the joins, so it needs no lock there.
          if (failures++ == 0) {
            std::lock_guard l(mu);
            first_failure = st.ok() ? "wrong value" : st.error().message;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // Once all are done, at most two idle connections stay open.
  EXPECT_TRUE(rig::Process::WaitFor(
      [&] {
        return std::stoi(cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE "
                                        "application_name = 'vx_concurrent'")) <= 2;
      },
      std::chrono::seconds(10)));
}

TEST_F(PoolTest, WorkWhileWaitingRunsOnceWhileTheStatementIsOnTheServer) {
  auto db = OpenTrust("application_name=vx_waiting");
  auto observer = OpenTrust();
  ASSERT_TRUE(db && observer);
  // One connection, so that the observer's advisory lock and its release are one session's.
  observer->SetMaxOpenConns(1);
  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::string> args;
  };
  // Each statement waits for the observer's lock, so it is on the server until the work lets it go.
  const Case cases[] = {
      {"simple flow", "SELECT pg_advisory_xact_lock_shared(4242), 'vx_marker_simple'", {}},
      {"extended flow",
       "SELECT pg_advisory_xact_lock_shared($1::bigint), 'vx_marker_extended'",
       {"4242"}},
  };
  for (const Case& c : cases) {
    int64_t unused = 0;
    // This lock belongs to the session and outlasts its statement, and it blocks the shared lock
    // of the case. The function returns void, so it stands in FROM and a plain 1 fills the integer
    // destination. The case's own lock ends with its transaction, which lets the next round lock
    // again.
    ASSERT_TRUE(observer->QueryRow("SELECT 1 FROM pg_advisory_lock(4242)", {}, &unused).ok());
    // Longer than the 15 seconds the work may poll, so that the work gives up and unlocks before
    // the statement's deadline passes.
    auto handle = db->WithDeadline(base::Deadline::After(std::chrono::seconds(20)));
    int runs = 0;
    int64_t running = -1;
    handle->WhileWaiting([&] {
      ++runs;
      // The statement this handle sent is on the server now: it shows as waiting for the lock
      // once the server has read it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      do {
        // The observer's own query also contains the marker text, but its session lacks this
        // application_name, so it does not count itself.
        auto st = observer->QueryRow(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vx_waiting' AND "
            "state = 'active' AND query LIKE '%vx_marker%'",
            {}, &running);
        EXPECT_TRUE(st.ok()) << st.error().message;
      } while (running != 1 && std::chrono::steady_clock::now() < until);
      // Runs even if the statement was not seen. Without the unlock, the waiting statement could
      // end only by its deadline.
      EXPECT_TRUE(observer->QueryRow("SELECT 1 FROM pg_advisory_unlock(4242)", {}, &unused).ok());
    });
    auto rows = handle->Query(c.sql, c.args);
    ASSERT_TRUE(rows.ok()) << c.what << ": " << rows.error().message;
    EXPECT_TRUE(rows->CloseWithStatus().ok()) << c.what;
    EXPECT_EQ(runs, 1) << c.what;
    EXPECT_EQ(running, 1) << c.what;
    // Once only: the next statement of the handle runs no work.
    int64_t one = 0;
    EXPECT_TRUE(handle->QueryRow("SELECT 1", {}, &one).ok());
    EXPECT_EQ(runs, 1) << c.what;
  }
  // A statement that never leaves (its deadline passed) runs no work either.
  auto late = db->WithDeadline(base::Deadline::After(std::chrono::nanoseconds(0)));
  int runs = 0;
  late->WhileWaiting([&] { ++runs; });
  EXPECT_FALSE(late->Query("SELECT 1").ok());
  EXPECT_EQ(runs, 0);
}

TEST_F(PoolTest, UnreachableServerFailsPingWithTheConnectError) {
  auto db = Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                 " user=vx_trust sslmode=disable");
  ASSERT_TRUE(db);
  auto st = db->Ping();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is left open, since the port
  // differs from run to run.
  EXPECT_EQ(st.error().message.rfind("failed to connect to ", 0), 0u) << st.error().message;
  auto v = db->ServerVersion();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message.rfind("failed to connect to ", 0), 0u) << v.error().message;
}

// Broken connections through the fake server: a server that hangs up after log-in on every
// statement makes the pool try three connections, then report its own error.
TEST(PoolFake, RetriesTwiceThenOnANewConnection) {
  vtest::FakeListener server([](vtest::ServerSide& s, int) {
    if (!s.ReadStartup()) return;
    s.Send(vtest::AuthOk() + vtest::Ready());
    s.Read();  // the statement: no answer, the stream just ends
  });
  auto db = DB::Open("velmora", server.Dsn());
  ASSERT_TRUE(db.ok()) << db.error().message;
  int64_t v = 0;
  auto st = (*db)->QueryRow("SELECT 1", {}, &v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "driver: bad connection");
  EXPECT_TRUE(velmora::IsBadConn(st.error()));
  // The server counts connections on its own side, so the test waits for the third; the exact
  // comparison afterwards catches a fourth.
  EXPECT_TRUE(
      rig::Process::WaitFor([&] { return server.accepted() >= 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(server.accepted(), 3);
}

TEST(PoolFake, PingServerErrorIsABrokenConnection) {
  vtest::FakeListener server([](vtest::ServerSide& s, int index) {
    if (!s.ReadStartup()) return;
    s.Send(vtest::AuthOk() + vtest::Ready());
    while (auto m = s.Read()) {
      if (m->type != 'Q') break;
      if (index == 0) {
        // Ready follows the error, so by the protocol the connection could go on. The ping must
        // still give it up, and the second connection answers with an empty-query response.
        s.Send(vtest::SimpleError("XX000", "ping refused") + vtest::Ready());
      } else {
        s.Send(vtest::Msg('I', "") + vtest::Ready());
      }
    }
  });
  auto db = DB::Open("velmora", server.Dsn());
  ASSERT_TRUE(db.ok());
  // The first connection fails the ping and is dropped; the retry opens a second one.
  auto st = (*db)->Ping();
  EXPECT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
