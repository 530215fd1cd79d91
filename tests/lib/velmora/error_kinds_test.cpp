// Error kinds and their predicates: what each maker gives, what survives wrapping and copying,
// and the server's record travelling with every copy of its error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace {

using base::Error;
using base::ErrorKind;

// An ErrorResponse body: each field a code byte and a NUL-ended value, then a final NUL.
std::string Body(const std::vector<std::pair<char, std::string>>& fields) {
  // For example, {'C', "28"} alone gives five bytes: C, 2, 8, the NUL that ends the value and the
  // NUL that ends the body. An empty list gives just the final NUL.
  std::string b;
  for (const auto& [code, value] : fields) {
    b += code;
    b += value;
    // Appended as a char: the string literal "\0" would count as empty and add nothing.
    b += '\0';
  }
  b += '\0';
  return b;
}

// Built through the parser, as a received message would be, with six fields set so that a test can
// tell whether each one survives. The error's message gets the prefix "pq: ", while the record
// keeps the bare text.
Error MissingTable() {
  return velmora::ToError(velmora::ParseServerError(Body({{'S', "ERROR"},
                                                          {'C', "42P01"},
                                                          {'M', "relation \"nope\" does not exist"},
                                                          {'D', "some detail"},
                                                          {'H', "a hint"},
                                                          {'t', "nope"}})));
}

// Copies the way callers do: through a Status and a Result, and as a plain value.
Error ThroughCopies(const Error& e) {
  base::Status st = e;
  base::Status again = st;
  // Goes from the copied Status, not the first one, so each step works on the result of the step
  // before.
  base::Result<int> r = again.error();
  base::Result<int> r2 = r;
  Error plain = r2.error();
  return plain;
}

// The predicates differ in reach. IsBadConn and IsServerError judge the outermost error alone,
// whereas IsDeadlineExceeded, SqlState and FindServerError also follow the causes. So BadConn
// inside Wrap("outer", ...) no longer counts as a bad connection, but a deadline two wraps down
// still counts as a deadline.
TEST(ErrorKinds, MakersAndPredicates) {
  struct Case {
    const char* name;
    // A maker rather than a finished error, so that each error is built inside the loop, under its
    // own SCOPED_TRACE.
    std::function<Error()> make;
    std::string message;
    ErrorKind kind;
    bool bad_conn;
    bool no_rows;
    bool server;
    bool deadline;                // also when only a wrapped error is one
    std::string sqlstate;         // what SqlState gives: empty without a record
    std::string record_sqlstate;  // empty: no record reachable
  } cases[] = {
      {"plain", [] { return Error("boom"); }, "boom", base::error::kOther, false, false, false,
       false, "", ""},
      {"driver wording", [] { return velmora::Pq("sslmode is invalid"); }, "pq: sslmode is invalid",
       base::error::kOther, false, false, false, false, "", ""},
      {"bad connection", [] { return velmora::BadConn(); }, "driver: bad connection",
       velmora::error::kBadConn, true, false, false, false, "", ""},
      {"bad connection in own words", [] { return velmora::BadConn("remote error: tls"); },
       "remote error: tls", velmora::error::kBadConn, true, false, false, false, "", ""},
      {"bad connection over a deadline",
       [] { return velmora::BadConnFrom(base::DeadlineExceeded()); }, "driver: bad connection",
       velmora::error::kBadConn, true, false, false, true, "", ""},
      {"no rows", [] { return velmora::NoRows(); }, "sql: no rows in result set",
       velmora::error::kNoRows, false, true, false, false, "", ""},
      {"no rows is a kind, not a text", [] { return Error("sql: no rows in result set"); },
       "sql: no rows in result set", base::error::kOther, false, false, false, false, "", ""},
      {"deadline", [] { return base::DeadlineExceeded(); }, "context deadline exceeded",
       base::error::kDeadlineExceeded, false, false, false, true, "", ""},
      {"deadline wrapped twice",
       [] { return Error::Wrap("b: a", Error::Wrap("a", base::DeadlineExceeded())); }, "b: a",
       base::error::kOther, false, false, false, true, "", ""},
      {"bad connection wrapped is not retried",
       [] { return Error::Wrap("outer", velmora::BadConn()); }, "outer", base::error::kOther, false,
       false, false, false, "", ""},
      {"server error", MissingTable, "pq: relation \"nope\" does not exist",
       velmora::error::kServer, false, false, true, false, "42P01", "42P01"},
      {"server error with a malformed SQLSTATE",
       [] {
         // The two-character code stays in the record as sent, while SqlState answers XX000, which
         // is why the two expectations of this row differ.
         return velmora::ToError(
             velmora::ParseServerError(Body({{'S', "FATAL"}, {'C', "28"}, {'M', "odd"}})));
       },
       "pq: odd", velmora::error::kServer, false, false, true, false, "XX000", "28"},
      {"server error wrapped: record through the cause chain",
       [] { return Error::Wrap("failed to connect: server error", MissingTable()); },
       "failed to connect: server error", base::error::kOther, false, false, false, false, "42P01",
       "42P01"},
      {"server error copied", [] { return ThroughCopies(MissingTable()); },
       "pq: relation \"nope\" does not exist", velmora::error::kServer, false, false, true, false,
       "42P01", "42P01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.make();
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_TRUE(e.Is(c.kind));
    EXPECT_EQ(velmora::IsBadConn(e), c.bad_conn);
    EXPECT_EQ(velmora::IsNoRows(e), c.no_rows);
    EXPECT_EQ(velmora::IsServerError(e), c.server);
    EXPECT_EQ(base::IsDeadlineExceeded(e), c.deadline);
    EXPECT_EQ(velmora::SqlState(e), c.sqlstate);
    const velmora::ServerErrorRecord* rec = velmora::FindServerError(e);
    // An empty expectation means that FindServerError must return null, not that it finds a record
    // with an empty code.
    if (c.record_sqlstate.empty()) {
      EXPECT_EQ(rec, nullptr);
    } else {
      // A missing record ends the whole test here, not only this case, because the next line
      // dereferences the pointer.
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->sqlstate, c.record_sqlstate);
    }
  }
}

// A copy outlives the error it was made from and keeps every field of the record.
TEST(ErrorKinds, ServerRecordOutlivesItsOriginal) {
  // Declared outside the block so that it is still alive when the original is gone.
  Error copy;
  {
    Error original = MissingTable();
    copy = ThroughCopies(original);
    // The original is first overwritten, then destroyed at the end of the block: a copy that
    // depended on its contents would fail the checks below.
    original = Error("overwritten");
  }
  const velmora::ServerErrorRecord* rec = velmora::FindServerError(copy);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->severity, "ERROR");
  EXPECT_EQ(rec->sqlstate, "42P01");
  EXPECT_EQ(rec->msg, "relation \"nope\" does not exist");
  EXPECT_EQ(rec->detail, "some detail");
  EXPECT_EQ(rec->hint, "a hint");
  EXPECT_EQ(rec->table, "nope");
  EXPECT_FALSE(rec->Fatal());
  // The class is the first two characters of the SQLSTATE: 42P01 gives 42.
  EXPECT_EQ(rec->Class(), "42");
  EXPECT_EQ(velmora::ConditionName(rec->sqlstate), "undefined_table");
}

// The outermost record wins when errors carrying records wrap each other.
TEST(ErrorKinds, FirstRecordOnTheChainIsFound) {
  Error outer = MissingTable();
  Error inner = velmora::ToError(velmora::ParseServerError(
      Body({{'S', "FATAL"}, {'C', "28P01"}, {'M', "password authentication failed"}})));
  // Sets the cause directly, so that outer has both a record of its own and a cause with another.
  // With the wrap below, the chain is wrapped, then outer (42P01), then inner (28P01).
  outer.cause = std::make_shared<const Error>(inner);
  const Error wrapped = Error::Wrap("context: " + outer.message, outer);
  // The wrapping error brings no record, so the search moves on to outer and must stop there,
  // before it reaches 28P01.
  const velmora::ServerErrorRecord* rec = velmora::FindServerError(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->sqlstate, "42P01");
  EXPECT_EQ(velmora::SqlState(wrapped), "42P01");
  // Starting one link further down finds the inner record, which shows that it was there to be
  // found and that the outer one took precedence.
  EXPECT_EQ(velmora::FindServerError(*outer.cause)->sqlstate, "28P01");
  EXPECT_EQ(velmora::SqlState(*outer.cause), "28P01");
  EXPECT_TRUE(velmora::FindServerError(*outer.cause)->Fatal());
}

}  // namespace
