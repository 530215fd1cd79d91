// One connection against the scripted fake server: the start-up message, the simple and the
// extended flows as bytes on the wire, row delivery, server errors, ping and close.
#include "velmora/conn.h"

#include <gtest/gtest.h>

#include "fake_server.h"
#include "velmora/driver_log.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace {

using namespace vtest;
using velmora::Conn;
using velmora::LoginParams;
using velmora::Value;

// Logs in over the client end of the fake's stream. A function that returns a value cannot use
// ASSERT, so a failed log-in is recorded with EXPECT and comes back as null; a caller that wants
// to stop there has to check the pointer itself.
std::unique_ptr<Conn> MustLogIn(FakeConn& fake, LoginParams p = {}) {
  auto c = Conn::LogIn(fake.TakeStream(), p);
  EXPECT_TRUE(c.ok()) << c.error().message;
  return c.ok() ? std::move(*c) : nullptr;
}

// The runtime parameters are expected first, then database, then user, and a lone zero byte ends
// the list. An empty database is left out while an empty user is still sent. The password stays
// out of the message: the first case sets "pw", yet its body holds only the user.
TEST(ConnStartup, MessageHoldsExactlyTheGivenParameters) {
  struct Case {
    const char* name;
    LoginParams params;
    std::string want_body;  // after the length field
  } cases[] = {
      {"user only, empty database",
       {"u", "pw", "", {}},
       I32(196659) + Str("user") + Str("u") + '\0'},
      {"database and runtime parameters",
       {"bob", "", "shop", {{"application_name", "vx"}, {"search_path", "a,b"}}},
       I32(196659) + Str("application_name") + Str("vx") + Str("search_path") + Str("a,b") +
           Str("database") + Str("shop") + Str("user") + Str("bob") + '\0'},
      {"empty user is still sent", {"", "", "", {}}, I32(196659) + Str("user") + Str("") + '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FrontMsg> startup;
    FakeConn fake([&](ServerSide& s) {
      startup = s.ReadStartup();
      s.Send(LoginDone());
      s.WaitClosed();
    });
    auto conn = MustLogIn(fake, c.params);
    // Dropping the client lets the script's WaitClosed return. Join has to come before startup is
    // read, because the script is what fills it.
    conn.reset();
    fake.Join();
    ASSERT_TRUE(startup.has_value());
    // The length field counts its own four bytes but there is no type byte. For the user-only case
    // the body is 4 + 5 + 2 + 1 = 12 bytes, so the field holds 16.
    EXPECT_EQ(startup->raw, I32(static_cast<int32_t>(c.want_body.size() + 4)) + c.want_body);
  }
}

// What the server reports during the log-in has to be readable from the connection afterwards. The
// negative secret key shows that the sign is kept, and 'T' (inside a transaction) that the status
// is taken from ReadyForQuery and not assumed to be idle.
TEST(ConnStartup, KeepsServerStateAndAcceptsProtocolNegotiation) {
  FakeConn fake([&](ServerSide& s) {
    if (!s.ReadStartup()) return;
    // The server speaks 3.0 and says so before anything else.
    s.Send(Msg('v', I32(0) + I32(0)));
    s.Send(Msg('N', "SNOTICE\0Mhello\0\0") + AuthOk() +
           ParamStatus("server_encoding", "SQL_ASCII") + ParamStatus("client_encoding", "LATIN1") +
           ParamStatus("TimeZone", "Europe/Berlin") + ParamStatus("DateStyle", "ISO, MDY") +
           ParamStatus("server_version", "17.2 (Debian 17.2-1)") + KeyData(31337, -5) + Ready('T'));
    s.WaitClosed();
  });
  auto conn = MustLogIn(fake);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->backend_pid(), 31337);
  EXPECT_EQ(conn->backend_secret_key(), -5);
  EXPECT_EQ(conn->tx_status(), 'T');
  EXPECT_EQ(conn->server_encoding(), "SQL_ASCII");
  EXPECT_EQ(conn->client_encoding(), "LATIN1");
  EXPECT_EQ(conn->server_version(), "17.2 (Debian 17.2-1)");
  // The zone is handed out as a pointer, so a null must stop the test before name() is called on
  // it.
  ASSERT_NE(conn->time_zone(), nullptr);
  EXPECT_EQ(conn->time_zone()->name(), "Europe/Berlin");
}

// Each reply follows the start-up message and is then cut off by the end of the stream. For the
// cut inside a message, AuthOk is nine bytes (one of type, four of length, four of body), so the
// first six leave a body with three bytes missing.
TEST(ConnStartup, FailuresDuringLogIn) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_error;
    // True for the cases where the stream ends early. An answer that arrived whole but refuses or
    // confuses the log-in keeps its own message and does not count as a bad connection.
    bool bad_conn;
  } cases[] = {
      {"unknown message type", Msg('Q', "x"), "pq: unknown response for startup: 'Q'", false},
      {"non-printable type", Msg('\x01', ""), "pq: unknown response for startup: '\\x01'", false},
      {"server error", SimpleError("3D000", "database \"nope\" does not exist", "FATAL"),
       "pq: database \"nope\" does not exist", false},
      {"end of stream", "", "driver: bad connection", true},
      {"end of stream inside a message", AuthOk().substr(0, 6), "driver: bad connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn fake([&](ServerSide& s) {
      if (!s.ReadStartup()) return;
      s.Send(c.reply);
      // Ends only the server's sending direction, so the client reads the reply and then end of
      // stream. Without it the two end-of-stream cases would leave the client waiting for more
      // bytes while the script waits for the client to close.
      s.ShutdownWrite();
      s.WaitClosed();
    });
    auto conn = Conn::LogIn(fake.TakeStream(), {});
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message, c.want_error);
    EXPECT_EQ(velmora::IsBadConn(conn.error()), c.bad_conn);
  }
}

// Collects rows of the running statement as decoded values.
std::vector<std::vector<Value>> ReadAll(Conn& c, base::Status* err) {
  std::vector<std::vector<Value>> rows;
  for (;;) {
    auto r = c.NextRow();
    // An error ends the loop but the rows read before it are still returned. On success *err is
    // not touched, so the caller has to pass in a status that is already ok.
    if (!r.ok()) {
      *err = r.error();
      return rows;
    }
    if (!*r) return rows;
    std::vector<Value> row;
    for (size_t i = 0; i < c.columns().size(); ++i) {
      // Decode takes only a column index and works on the current row, so the whole row is decoded
      // before the next call of NextRow.
      auto v = c.Decode(i);
      EXPECT_TRUE(v.ok()) << v.error().message;
      // A value that fails to decode is reported and replaced by an empty one, which keeps the row
      // as wide as columns() and the later indexes valid.
      row.push_back(v.ok() ? *v : Value());
    }
    rows.push_back(std::move(row));
  }
}

// The simple flow carries values as text, and the column type decides what they become: "42" under
// type 20 is an int64_t, "t" under 16 a bool, while "12.50" under 1700 stays as its bytes and so
// keeps the trailing zero.
TEST(ConnSimpleQuery, RowsArriveOneByOneWithTheirTypes) {
  std::optional<FrontMsg> query;
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    query = s.Read();
    s.Send(RowDesc({{"n", 20}, {"f", 701}, {"t", 25}, {"b", 16}, {"num", 1700}}));
    s.Send(DataRow({"42", "2.5", "hi", "t", "12.50"}));
    s.Send(DataRow({"-7", std::nullopt, "", "f", std::nullopt}));
    s.Send(Complete("SELECT 2") + Ready());
    s.WaitClosed();
  }));
  auto conn = MustLogIn(fake);
  ASSERT_TRUE(conn->Start("SELECT stuff").ok());
  // The columns are known as soon as Start returns, before the first NextRow, so Start must have
  // read the row description.
  ASSERT_EQ(conn->columns().size(), 5u);
  EXPECT_EQ(conn->columns()[3].name, "b");
  base::Status err;
  auto rows = ReadAll(*conn, &err);
  ASSERT_TRUE(err.ok()) << err.error().message;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value(int64_t{42}));
  EXPECT_EQ(rows[0][1], Value(2.5));
  EXPECT_EQ(rows[0][2], Value(std::string("hi")));
  EXPECT_EQ(rows[0][3], Value(true));
  EXPECT_EQ(rows[0][4], Value(velmora::Bytes{"12.50"}));
  EXPECT_EQ(rows[1][0], Value(int64_t{-7}));
  EXPECT_EQ(rows[1][1], Value());  // NULL: no value
  EXPECT_EQ(rows[1][3], Value(false));
  EXPECT_EQ(rows[1][4], Value());
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->raw, Msg('Q', Str("SELECT stuff")));
}

// One error carries a value for each field of the record, plus a code the client does not know and
// has to skip. The second statement then shows that the error was read through to ReadyForQuery:
// leftover bytes would be taken for its answer.
TEST(ConnSimpleQuery, ServerErrorKeepsConnectionAndRecord) {
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    s.Read();
    s.Send(ErrorMsg({{'S', "ERROR"},
                     {'V', "ERROR"},
                     {'C', "42P01"},
                     {'M', "relation \"nope\" does not exist"},
                     {'D', "some detail"},
                     {'H', "a hint"},
                     {'P', "15"},
                     {'p', "3"},
                     {'q', "inner q"},
                     {'W', "where"},
                     {'s', "public"},
                     {'t', "nope"},
                     {'c', "col"},
                     {'d', "int4"},
                     {'n', "pk"},
                     {'F', "parse_relation.c"},
                     {'L', "1392"},
                     {'R', "parserOpenTable"},
                     {'Y', "unknown field code, skipped"}}) +
           Ready());
    s.Read();
    s.Send(RowDesc({{"one", 23}}) + DataRow({"1"}) + Complete("SELECT 1") + Ready());
    s.WaitClosed();
  }));
  auto conn = MustLogIn(fake);
  auto st = conn->Start("SELECT * FROM nope");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "pq: relation \"nope\" does not exist");
  EXPECT_EQ(velmora::SqlState(st.error()), "42P01");
  EXPECT_FALSE(conn->broken());
  const auto* rec = velmora::FindServerError(st.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->severity, "ERROR");
  EXPECT_EQ(rec->detail, "some detail");
  EXPECT_EQ(rec->hint, "a hint");
  EXPECT_EQ(rec->position, "15");
  EXPECT_EQ(rec->internal_position, "3");
  EXPECT_EQ(rec->internal_query, "inner q");
  EXPECT_EQ(rec->where, "where");
  EXPECT_EQ(rec->schema, "public");
  EXPECT_EQ(rec->table, "nope");
  EXPECT_EQ(rec->column, "col");
  EXPECT_EQ(rec->data_type, "int4");
  EXPECT_EQ(rec->constraint, "pk");
  EXPECT_EQ(rec->file, "parse_relation.c");
  EXPECT_EQ(rec->line, "1392");
  EXPECT_EQ(rec->routine, "parserOpenTable");
  // The class is the first two characters of the SQLSTATE, here "42" out of "42P01".
  EXPECT_EQ(rec->Class(), "42");
  EXPECT_FALSE(rec->Fatal());
  EXPECT_EQ(velmora::ConditionName("42P01"), "undefined_table");
  EXPECT_EQ(velmora::ConditionName("28P01"), "invalid_password");

  ASSERT_TRUE(conn->Start("SELECT 1").ok());
  base::Status err;
  auto rows = ReadAll(*conn, &err);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Value(int64_t{1}));
}

// The row description comes before the error, so Start succeeds and the failure shows up only at
// the third NextRow. The two rows already delivered stay valid, and the connection is still
// usable.
TEST(ConnSimpleQuery, ErrorAfterSomeRowsEndsTheRows) {
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    s.Read();
    s.Send(RowDesc({{"x", 23}}) + DataRow({"1"}) + DataRow({"2"}) +
           SimpleError("22012", "division by zero") + Ready());
    s.WaitClosed();
  }));
  auto conn = MustLogIn(fake);
  ASSERT_TRUE(conn->Start("SELECT 1/(2-x) FROM t").ok());
  base::Status err;
  auto rows = ReadAll(*conn, &err);
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "pq: division by zero");
  EXPECT_EQ(velmora::SqlState(err.error()), "22012");
  EXPECT_FALSE(conn->broken());
}

// With arguments, Start sends two batches: Parse, Describe, Sync, and, once the column types are
// known, Bind, Execute, Sync. The types decide the result formats: a count of 0 means text
// throughout, a count of 1 with code 1 means binary for each column, and a mixed set lists one
// code per column, as in 4 then 1, 0, 1, 1.
TEST(ConnExtendedQuery, MessagesAndResultFormats) {
  struct Case {
    const char* name;
    std::vector<Col> cols;
    std::string want_formats;  // the result-format part of Bind
  } cases[] = {
      {"no binary column", {{"f", 701}, {"t", 25}}, I16(0)},
      {"every column binary", {{"a", 20}, {"b", 23}, {"c", 21}}, I16(1) + I16(1)},
      {"mixed",
       {{"a", 20}, {"f", 701}, {"u", 2950}, {"y", 17}},
       I16(4) + I16(1) + I16(0) + I16(1) + I16(1)},
      {"no columns", {}, I16(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FrontMsg> got;
    size_t first_batch = 0;
    FakeConn fake(AfterLogin([&](ServerSide& s) {
      for (int i = 0; i < 3; ++i)
        if (auto m = s.Read()) got.push_back(*m);
      // The script answers only after three messages, so the client must send its whole batch
      // before it waits for a reply.
      first_batch = got.size();
      s.Send(Msg('1', "") + Msg('t', I16(2) + I32(25) + I32(23)) +
             (c.cols.empty() ? Msg('n', "") : RowDesc(c.cols)) + Ready());
      for (int i = 0; i < 3; ++i)
        if (auto m = s.Read()) got.push_back(*m);
      s.Send(Msg('2', "") + Complete("SELECT 0") + Ready());
      s.WaitClosed();
    }));
    auto conn = MustLogIn(fake);
    std::vector<std::optional<std::string>> args = {std::string("abc"), std::nullopt};
    auto st = conn->Start("SELECT $1, $2", &args);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto r = conn->NextRow();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    conn.reset();
    fake.Join();
    ASSERT_EQ(first_batch, 3u);
    // Guards the indexing below: a missing message would otherwise be read past the end of the
    // vector.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].raw, Msg('P', Str("") + Str("SELECT $1, $2") + I16(0)));
    EXPECT_EQ(got[1].raw, Msg('D', "S" + Str("")));
    EXPECT_EQ(got[2].raw, Msg('S', ""));
    // After the empty portal and statement names, format count 0 sends the arguments as text. Two
    // values follow: length 3 with "abc", and length -1 with no bytes, which stands for NULL.
    EXPECT_EQ(got[3].raw, Msg('B', Str("") + Str("") + I16(0) + I16(2) + I32(3) + "abc" + I32(-1) +
                                       c.want_formats));
    // A row limit of 0 asks for all rows.
    EXPECT_EQ(got[4].raw, Msg('E', Str("") + I32(0)));
    EXPECT_EQ(got[5].raw, Msg('S', ""));
  }
}

// Integers of two, four and eight bytes all arrive as int64_t. -300 needs its sign extended from
// 16 bits, and 70000 does not fit in 16 bits, so reading too few bytes would show. The type 701
// column is requested as text, hence "0.25" among binary values.
TEST(ConnExtendedQuery, BinaryIntegersTextFloatsAndNulls) {
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    for (int i = 0; i < 3; ++i) s.Read();
    s.Send(Msg('1', "") + Msg('t', I16(1) + I32(25)) +
           RowDesc({{"big", 20}, {"d", 701}, {"small", 21}, {"mid", 23}, {"u", 2950}}) + Ready());
    for (int i = 0; i < 3; ++i) s.Read();
    std::string big("\xff\xff\xff\xff\xff\xff\xff\xfe", 8);  // -2
    std::string uuid("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x02\x03\x04\x05\x06\x07\x08", 16);
    s.Send(Msg('2', "") + DataRow({big, "0.25", I16(-300), I32(70000), uuid}) +
           DataRow({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}) +
           Complete("SELECT 2") + Ready());
    s.WaitClosed();
  }));
  auto conn = MustLogIn(fake);
  std::vector<std::optional<std::string>> args = {std::string("x")};
  ASSERT_TRUE(conn->Start("SELECT ...", &args).ok());
  base::Status err;
  auto rows = ReadAll(*conn, &err);
  ASSERT_TRUE(err.ok()) << err.error().message;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value(int64_t{-2}));
  EXPECT_EQ(rows[0][1], Value(0.25));
  EXPECT_EQ(rows[0][2], Value(int64_t{-300}));
  EXPECT_EQ(rows[0][3], Value(int64_t{70000}));
  EXPECT_EQ(rows[0][4], Value(velmora::Bytes{"12345678-9abc-def0-0102-030405060708"}));
  for (const auto& v : rows[1]) EXPECT_EQ(v, Value());
}

// A wrong number of arguments is caught at two points: against the statement's own count, known
// only after the first batch was answered, and against the protocol's 16-bit count, before
// anything is sent.
TEST(ConnExtendedQuery, ParameterCountChecks) {
  {
    FakeConn fake(AfterLogin([&](ServerSide& s) {
      for (int i = 0; i < 3; ++i) s.Read();
      s.Send(Msg('1', "") + Msg('t', I16(2) + I32(25) + I32(25)) + Msg('n', "") + Ready());
      // The connection stays usable: a simple statement follows.
      s.Read();
      // Answers the query of Ping. Had the client sent Bind after the mismatch, the script would
      // have read that message instead.
      s.Send(Msg('I', "") + Ready());
      s.WaitClosed();
    }));
    auto conn = MustLogIn(fake);
    std::vector<std::optional<std::string>> args = {std::string("x")};
    auto st = conn->Start("SELECT $1, $2", &args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "pq: got 1 parameters but the statement requires 2");
    EXPECT_FALSE(conn->broken());
    EXPECT_TRUE(conn->Ping().ok());
  }
  {
    int messages = 0;
    FakeConn fake(AfterLogin([&](ServerSide& s) {
      // Read yields nothing once the client has closed, which ends the loop. Terminate is not
      // counted, because closing the connection may send it.
      while (auto m = s.Read())
        if (m->type != 'X') ++messages;
    }));
    auto conn = MustLogIn(fake);
    std::vector<std::optional<std::string>> args(65536, std::string("1"));
    auto st = conn->Start("SELECT 1", &args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "pq: got 65536 parameters but PostgreSQL only supports 65535 parameters");
    conn.reset();
    fake.Join();
    EXPECT_EQ(messages, 0);
  }
}

TEST(ConnExtendedQuery, ServerErrorsAtEachStep) {
  struct Case {
    const char* name;
    std::string first, second;  // answers to the two batches; empty second: not reached
  } cases[] = {
      {"parse", SimpleError("42601", "syntax error") + Ready(), ""},
      {"describe", Msg('1', "") + SimpleError("42601", "syntax error") + Ready(), ""},
      {"bind", Msg('1', "") + Msg('t', I16(0)) + RowDesc({{"a", 25}}) + Ready(),
       SimpleError("42601", "syntax error") + Ready()},
      {"execute", Msg('1', "") + Msg('t', I16(0)) + RowDesc({{"a", 25}}) + Ready(),
       Msg('2', "") + SimpleError("42601", "syntax error") + Ready()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn fake(AfterLogin([&](ServerSide& s) {
      for (int i = 0; i < 3; ++i) s.Read();
      s.Send(c.first);
      // An error in the first batch ends the exchange, so the script must not wait for a second
      // batch that will not come.
      if (!c.second.empty()) {
        for (int i = 0; i < 3; ++i) s.Read();
        s.Send(c.second);
      }
      s.Read();
      s.Send(Msg('I', "") + Ready());
      s.WaitClosed();
    }));
    auto conn = MustLogIn(fake);
    // An empty list is still a list: passing its address selects the extended flow, as the
    // script's batches of three messages require.
    std::vector<std::optional<std::string>> args;
    // Start also reads the beginning of the second answer, so errors from Bind and Execute come
    // out of Start and not from the first NextRow.
    auto st = conn->Start("SELEC", &args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "pq: syntax error");
    EXPECT_EQ(velmora::SqlState(st.error()), "42601");
    EXPECT_FALSE(conn->broken());
    EXPECT_TRUE(conn->Ping().ok()) << "connection not back at ReadyForQuery";
  }
}

// Ping is stricter than Start. Even a server error followed by ReadyForQuery, after which Start
// would keep the connection, is turned into the bad-connection error and marks the connection
// broken.
TEST(ConnPing, EmptyQuerySucceedsAndAnyFailureIsBroken) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"empty query response", Msg('I', "") + Ready(), true},
      {"server error", SimpleError("XX000", "boom") + Ready(), false},
      {"stream ends", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FrontMsg> q;
    FakeConn fake(AfterLogin([&](ServerSide& s) {
      q = s.Read();
      if (c.answer.empty()) return;  // closes
      s.Send(c.answer);
      s.WaitClosed();
    }));
    auto conn = MustLogIn(fake);
    auto st = conn->Ping();
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(velmora::IsBadConn(st.error()));
      EXPECT_EQ(st.error().message, "driver: bad connection");
      EXPECT_TRUE(conn->broken());
    }
    conn.reset();
    fake.Join();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->raw, Msg('Q', Str(";")));
  }
}

TEST(ConnClose, SendsTerminateThenCloses) {
  std::optional<FrontMsg> last;
  bool closed = false;
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    last = s.Read();
    closed = s.WaitClosed();
  }));
  auto conn = MustLogIn(fake);
  EXPECT_TRUE(conn->Terminate().ok());
  // The connection object is still alive here, so the close that the script waits for has to come
  // from Terminate and not from the destructor.
  fake.Join();
  ASSERT_TRUE(last.has_value());
  // The explicit size is needed because the text contains zero bytes. The length field is 4, its
  // own size, as there is no body.
  EXPECT_EQ(last->raw, std::string("X\0\0\0\x04", 5));
  EXPECT_TRUE(closed);
}

// Three queries share one connection, so each call has to read its answer to the end: the second
// row "on" is dropped unused. A NULL is a success without a value, while an answer without rows is
// an error.
TEST(ConnQueryFirstValue, FirstValueNullAndNoRows) {
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    s.Read();
    s.Send(RowDesc({{"transaction_read_only", 25}}) + DataRow({"off"}) + DataRow({"on"}) +
           Complete("SHOW") + Ready());
    s.Read();
    s.Send(RowDesc({{"x", 16}}) + DataRow({std::nullopt}) + Complete("SELECT 1") + Ready());
    s.Read();
    s.Send(RowDesc({{"x", 16}}) + Complete("SELECT 0") + Ready());
    s.WaitClosed();
  }));
  auto conn = MustLogIn(fake);
  auto v = conn->QueryFirstValue("show transaction_read_only");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, std::optional<std::string>("off"));
  v = conn->QueryFirstValue("select null::bool");
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->has_value());
  v = conn->QueryFirstValue("select true where false");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "sql: no rows in result set");
}

// The driver log at debug level writes its entries on standard output.
TEST(ConnDriverLog, ParameterStatusAndPrepareEntries) {
  // Declared outside the block so that it outlives the connection, which is given only a pointer
  // to it.
  velmora::DriverLog log(velmora::LogLevel::kDebug);
  testing::internal::CaptureStdout();
  {
    FakeConn fake([&](ServerSide& s) {
      if (!s.ReadStartup()) return;
      s.Send(AuthOk() + ParamStatus("TimeZone", "UTC") + ParamStatus("application_name", "z") +
             KeyData(99, 1) + ParamStatus("client_encoding", "UTF8") + Ready());
      for (int i = 0; i < 3; ++i) s.Read();
      s.Send(Msg('1', "") + Msg('t', I16(2) + I32(25) + I32(20)) + RowDesc({{"a", 25}, {"b", 20}}) +
             Ready());
      for (int i = 0; i < 3; ++i) s.Read();
      s.Send(Msg('2', "") + Complete("SELECT 0") + Ready());
      s.WaitClosed();
    });
    LoginParams p;
    p.log = &log;
    auto conn = MustLogIn(fake, p);
    std::vector<std::optional<std::string>> args = {std::string("1"), std::string("2")};
    ASSERT_TRUE(conn->Start("SELECT $1, $2", &args).ok());
    ASSERT_TRUE(conn->Finish().ok());
  }
  // Read after the block has ended, so entries written while the connection closes are captured
  // too.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("<=BE ParameterStatus TimeZone=UTC"), std::string::npos) << out;
  EXPECT_NE(out.find("client_encoding=UTF8"), std::string::npos) << out;
  // The server did report application_name, so its absence shows that only some parameters are
  // logged.
  EXPECT_EQ(out.find("application_name"), std::string::npos) << out;
  EXPECT_NE(out.find("FE=> prepareTo"), std::string::npos) << out;
  EXPECT_NE(out.find("paramTypes=TEXT,INT8"), std::string::npos) << out;
  EXPECT_NE(out.find("colNames=a,b"), std::string::npos) << out;
  EXPECT_NE(out.find("pid=99"), std::string::npos) << out;
}

}  // namespace
