// Statements through the extended flow alone against a real PostgreSQL 15: a statement described
// without running it, or cut by the deadline while it waits for a lock, text holding several
// statements refused by the server (the connection kept and out of any transaction), the
// result's column types, and a pinned handle whose Pinned() shares its connection and what its
// statements met.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rig/pg_cluster.h"
#include "rig/table_lock.h"
#include "velmora/db.h"
#include "velmora/server_error.h"
#include "velmora/values.h"

namespace {

using velmora::DB;
namespace oid = velmora::oid;
using namespace std::chrono_literals;

// Tests that share one PostgreSQL server, started once for the suite, with a table and a sequence
// that serve as tripwires. A test reads Effects() before and after a statement to learn whether it
// ran, and compares Pid() to learn whether the pool kept its session. The server is shared, so the
// tests must leave vx_t at its three rows and vx_seq unadvanced, whatever order they run in.
class DescribeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static pointer owns the server from here until TearDownTestSuite deletes it. It is null
    // when the start failed, and SetUp then skips each test before anything dereferences it.
    cluster_ = rig::PgCluster::Start().release();
    if (!cluster_) return;
    cluster_->Psql(
        "CREATE TABLE vx_t (x int); INSERT INTO vx_t VALUES (1), (2), (3); "
        "CREATE SEQUENCE vx_seq;");
    // Kept out of the text above because CREATE DATABASE cannot run inside a transaction block,
    // and statements sent together as one string form one.
    cluster_->Psql("CREATE DATABASE vx_other");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no cluster";
  }
  // Returns null after recording a failure, so callers assert on the handle before using it.
  static std::shared_ptr<DB> Open() {
    auto db = DB::Open("velmora", cluster_->Dsn("postgres") + " application_name=vx_describe");
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  }
  // What psql sees of the table and the sequence: nothing a described statement may change.
  static std::string Effects() {
    // A fresh setup reads "3:6|1:false": three rows summing to 6, and an unused sequence.
    // is_called is needed because the first nextval leaves last_value at 1 and only turns the flag
    // to true.
    return cluster_->Psql(
        "SELECT (SELECT count(*) || ':' || sum(x) FROM vx_t), (SELECT last_value || ':' || "
        "is_called FROM vx_seq)");
  }
  // Returns 0 when the query fails. An equal pid before and after means the same server session
  // answered both times.
  static int64_t Pid(DB& db) {
    int64_t pid = 0;
    auto st = db.QueryRow("SELECT pg_backend_pid()", {}, &pid);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return pid;
  }
  // Whether the connection's session has a transaction open: outside one, every statement is a
  // transaction of its own that starts with it.
  static bool InTransaction(DB& db) {
    bool own = false;
    // now() is frozen at the start of the transaction while statement_timestamp() moves with each
    // statement, so they differ once a block opened by an earlier statement is still running. A
    // failed query leaves own false and so reads as being in a transaction.
    auto st = db.QueryRow("SELECT now() = statement_timestamp()", {}, &own);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return !own;
  }

  static rig::PgCluster* cluster_;
};
rig::PgCluster* DescribeTest::cluster_ = nullptr;

using Columns = std::vector<std::pair<std::string, uint32_t>>;

TEST_F(DescribeTest, GivesTheColumnsAndTypesWithoutRunningTheStatement) {
  auto db = Open();
  ASSERT_TRUE(db);
  const std::string before = Effects();
  const struct Case {
    const char* name;
    std::string sql;
    Columns want;
  } cases[] = {
      {"every number type and text",
       "SELECT 1::int2 AS a, 2::int4 AS b, 3::int8 AS c, 1.5::float4 AS d, 2.5::float8 AS e, "
       "1::numeric AS f, true AS g, 1::oid AS h, 'x'::text AS i, '\\x00'::bytea AS j",
       {{"a", oid::kInt2},
        {"b", oid::kInt4},
        {"c", oid::kInt8},
        {"d", oid::kFloat4},
        {"e", oid::kFloat8},
        {"f", oid::kNumeric},
        {"g", oid::kBool},
        {"h", oid::kOid},
        {"i", oid::kText},
        {"j", oid::kBytea}}},
      {"a table's column",
       "SELECT x, x::text AS t FROM vx_t",
       {{"x", oid::kInt4}, {"t", oid::kText}}},
      {"an insert returning rows",
       "INSERT INTO vx_t VALUES (99) RETURNING x, x * 2 AS y",
       {{"x", oid::kInt4}, {"y", oid::kInt4}}},
      {"a sequence advanced", "SELECT nextval('vx_seq') AS n", {{"n", oid::kInt8}}},
      {"a delete without rows", "DELETE FROM vx_t", {}},
      {"a parameter", "SELECT $1::int8 + 1 AS p", {{"p", oid::kInt8}}},
  };
  // The insert, the delete and the nextval would each change Effects() if executed. The delete
  // must succeed with an empty column list, and $1 is described without any value being supplied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cols = db->Describe(c.sql);
    ASSERT_TRUE(cols.ok()) << cols.error().message;
    Columns got;
    for (const auto& col : *cols) got.emplace_back(col.name, col.type_oid);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Effects(), before) << "a described statement ran";
  // The literal catches what the comparison above cannot: two reads that agree only because both
  // went wrong.
  EXPECT_EQ(Effects(), "3:6|1:false");
  // The connection serves the next statement, outside any transaction.
  EXPECT_FALSE(InTransaction(*db));
}

TEST_F(DescribeTest, ADescriptionWaitingForALockEndsWithTheDeadlineAndKeepsTheConnection) {
  auto db = Open();
  ASSERT_TRUE(db);
  // With a single connection allowed, an equal pid at the end cannot come from a second pooled
  // session.
  db->SetMaxOpenConns(1);
  const int64_t pid = Pid(*db);
  rig::TableLock holder(*cluster_, "vx_t");
  ASSERT_TRUE(holder.held());
  auto step = db->WithDeadline(base::Deadline::After(1s));
  // Nothing is executed here, yet the server must lock the table to analyse the statement, so the
  // wait already happens while it is being parsed.
  auto cols = step->Describe("SELECT x FROM vx_t");
  ASSERT_FALSE(cols.ok()) << "described a table another session holds";
  EXPECT_TRUE(base::IsDeadlineExceeded(cols.error())) << cols.error().message;
  EXPECT_TRUE(step->outcome().deadline_exceeded);
  // This has to come before the next Describe, which goes through the plain handle and has no
  // deadline to end its wait.
  holder.Release();
  // The cancel was confirmed: the same session describes the statement now.
  cols = db->Describe("SELECT x FROM vx_t");
  ASSERT_TRUE(cols.ok()) << cols.error().message;
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].type_oid, oid::kInt4);
  EXPECT_EQ(Pid(*db), pid);
  EXPECT_FALSE(InTransaction(*db));
}

TEST_F(DescribeTest, SeveralStatementsAreRefusedAndTheConnectionKept) {
  auto db = Open();
  ASSERT_TRUE(db);
  db->SetMaxOpenConns(1);  // every statement on the one connection
  const int64_t pid = Pid(*db);
  ASSERT_NE(pid, 0);
  const std::string before = Effects();
  const struct Case {
    const char* name;
    bool describe;  // DB::Describe, else DB::QueryExtended
    std::string sql;
  } cases[] = {
      {"describe two selects", true, "SELECT 1; SELECT 2"},
      {"describe a select and a delete", true, "SELECT 1 AS a; DELETE FROM vx_t"},
      {"run a select and a delete", false, "SELECT 1 AS a; DELETE FROM vx_t"},
      {"run a delete and a select", false, "DELETE FROM vx_t; SELECT 1 AS a"},
      {"run an advance and a select", false, "SELECT nextval('vx_seq'); SELECT 1"},
      {"run a select after a trailing semicolon", false, "SELECT 1;; DELETE FROM vx_t"},
  };
  // Empty statements do not count as commands: "SELECT 1;; DELETE FROM vx_t" still holds two and
  // is refused. Every text is turned down as a whole, so a DELETE in first place must not run
  // either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a failure is copied in, so an accepted text leaves the default status, which the
    // assertion below relies on being ok.
    base::Status st;
    if (c.describe) {
      auto r = db->Describe(c.sql);
      if (!r.ok()) st = r.error();
    } else {
      auto r = db->QueryExtended(c.sql);
      if (!r.ok()) st = r.error();
    }
    ASSERT_FALSE(st.ok()) << "accepted";
    EXPECT_EQ(st.error().message, "pq: cannot insert multiple commands into a prepared statement");
    const auto* rec = velmora::FindServerError(st.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sqlstate, "42601");
    // The server's refusal is an error of the statement, not of the connection; the pid check
    // below shows the session still in use.
    EXPECT_FALSE(db->IsConnectionFailure(st.error()));
    EXPECT_EQ(Effects(), before);
    EXPECT_EQ(Pid(*db), pid) << "the connection was not kept";
    EXPECT_FALSE(InTransaction(*db));
  }
  // The simple flow takes the same text: the refusal is the extended flow's.
  auto simple = db->Query("SELECT 1; SELECT 2");
  ASSERT_TRUE(simple.ok()) << simple.error().message;
  // An ok Query covers only the start of the answer; closing reports whether the rest ended
  // without an error.
  EXPECT_TRUE(simple->CloseWithStatus().ok());
}

TEST_F(DescribeTest, ColumnTypesAreTheDescribedOnesInBothFlows) {
  auto db = Open();
  ASSERT_TRUE(db);
  const std::string sql =
      "SELECT 7::int8 AS a, 'x'::text AS b, 0.5::float8 AS c, 2::numeric AS d, false AS e, "
      "3::int2 AS f";
  auto described = db->Describe(sql);
  ASSERT_TRUE(described.ok()) << described.error().message;
  std::vector<uint32_t> want;
  for (const auto& c : *described) want.push_back(c.type_oid);
  // Pins the description to known types first, so the loop below cannot pass by comparing two
  // equally wrong lists.
  ASSERT_EQ(want, (std::vector<uint32_t>{oid::kInt8, oid::kText, oid::kFloat8, oid::kNumeric,
                                         oid::kBool, oid::kInt2}));
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "simple");
    auto rows = extended ? db->QueryExtended(sql) : db->Query(sql);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(rows->ColumnTypes(), want);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    ASSERT_TRUE(rows->Next());
    // The targets start at values other than the expected ones, e at true for instance, so a Scan
    // that skipped a column would show.
    int64_t a = 0, f = 0;
    std::string b, d;
    double c = 0;
    bool e = true;
    ASSERT_TRUE(rows->Scan(&a, &b, &c, &d, &e, &f).ok());
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, "x");
    EXPECT_EQ(c, 0.5);
    EXPECT_EQ(d, "2");
    EXPECT_FALSE(e);
    EXPECT_EQ(f, 3);
    EXPECT_FALSE(rows->Next());
    // Next returns false both at the end and on an error; only Err tells them apart.
    EXPECT_TRUE(rows->Err().ok());
  }
  // Parameters bind in the extended flow as they do through Query.
  int64_t sum = 0;
  auto rows = db->QueryExtended("SELECT $1::int8 + $2::int8", {"40", "2"});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(&sum).ok());
  EXPECT_EQ(sum, 42);
}

TEST_F(DescribeTest, APinnedHandlesPinnedSharesItsConnection) {
  auto db = Open();
  ASSERT_TRUE(db);
  auto pinned = db->Pinned();
  ASSERT_TRUE(pinned->Query("BEGIN").ok());
  int64_t xid = 0;
  // txid_current() assigns the transaction its id. Without this call txid_current_if_assigned()
  // below would give null even on the shared connection.
  ASSERT_TRUE(pinned->QueryRow("SELECT txid_current()", {}, &xid).ok());
  const int64_t pid = Pid(*pinned);
  const struct Case {
    const char* name;
    std::shared_ptr<DB> handle;
    bool shares;
  } cases[] = {
      {"Pinned()", pinned->Pinned(), true},
      {"Pinned of its own database", pinned->Pinned(pinned->Database()), true},
      {"its handle with a deadline", pinned->WithDeadline(base::Deadline::After(20s)), true},
      {"Pinned of another database", pinned->Pinned("vx_other"), false},
      {"Pinned() of the pool's handle", db->Pinned(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A handle that does not share runs in another session, so its pid differs and it sees no
    // assigned id, leaving seen empty.
    EXPECT_EQ(Pid(*c.handle) == pid, c.shares);
    std::optional<int64_t> seen;
    ASSERT_TRUE(c.handle->QueryRow("SELECT txid_current_if_assigned()", {}, &seen).ok());
    EXPECT_EQ(seen.has_value() && *seen == xid, c.shares) << "the transaction is not shared";
  }
  std::string other;
  // Index 3 is the "vx_other" row, so this depends on the order of the table above.
  ASSERT_TRUE(cases[3].handle->QueryRow("SELECT current_database()", {}, &other).ok());
  EXPECT_EQ(other, "vx_other");
  // What ends the transaction through the shared handle ends it for the pin.
  auto shared = pinned->Pinned();
  ASSERT_TRUE(shared->Query("ROLLBACK").ok());
  EXPECT_FALSE(InTransaction(*pinned));
}

TEST_F(DescribeTest, WhatAPinnedHandleOfThePoolsDatabaseMetCountsForItsMaker) {
  auto db = Open();
  ASSERT_TRUE(db);
  const struct Case {
    const char* name;
    bool from_pinned;      // made from a pinned handle, else from the pool's
    std::string database;  // of the pinned handle
    bool shared;           // what it met is its maker's too
  } cases[] = {
      {"the pool's database, from the pool's handle", false, "", true},
      {"the pool's database, from a pinned handle", true, "", true},
      {"the pinned handle's own database named", true, "postgres", true},
      {"another database", false, "vx_other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because a handle whose deadline has passed fails every later
    // statement.
    auto step = db->WithDeadline(base::Deadline::After(1s));
    auto from = c.from_pinned ? step->Pinned() : step;
    // Gives own a separate record, so whatever appears in it can only have come from pin.
    auto own = from->WithOwnOutcome();
    auto pin = own->Pinned(c.database);
    int64_t n = 0;
    // The sleep far outlasts the second set on step, so the call ends in time only if the deadline
    // carried through every derived handle, including the one on another database.
    auto st = pin->QueryRow("SELECT 1 FROM pg_sleep(30)", {}, &n);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(base::IsDeadlineExceeded(st.error())) << st.error().message;
    EXPECT_TRUE(pin->outcome().deadline_exceeded);
    // The pin records the deadline in every case; its maker sees it only when both are on the
    // pool's database.
    EXPECT_EQ(own->outcome().deadline_exceeded, c.shared);
  }
}

}  // namespace
