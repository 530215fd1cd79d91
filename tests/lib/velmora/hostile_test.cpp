// Malformed and hostile replies: every case ends in a clear error and, where the exchange is out
// of step, a broken connection; never a crash, a hang or memory that the peer did not send.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_server.h"
#include "velmora/conn.h"
#include "velmora/errors.h"
#include "velmora/wire.h"

namespace {

using namespace vtest;
using velmora::Conn;

struct Outcome {
  std::string error;  // empty when the statement ran to its end
  bool broken = false;
  // Separate from broken: a reply that violates the protocol breaks the connection but keeps its
  // own message, and this flag stays false.
  bool bad_conn = false;
  int rows = 0;
};

// Runs one statement against a server that answers with `first` (and, for the extended flow,
// `second` to the Bind batch), then ends the stream.
Outcome RunStatement(bool extended, const std::string& first, const std::string& second = "") {
  // The script holds first and second by reference, which is sound because the destructor of fake
  // joins the thread before this function returns. conn is declared later and so destroyed
  // earlier, which closes the client's end and lets WaitClosed finish before that join.
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    // Waits for the client's request before answering: three messages in the extended flow, one in
    // the simple flow.
    for (int i = 0; i < (extended ? 3 : 1); ++i) s.Read();
    s.Send(first);
    // With an empty second reply the script does not wait for a Bind batch but ends the stream at
    // once.
    if (extended && !second.empty()) {
      for (int i = 0; i < 3; ++i) s.Read();
      s.Send(second);
    }
    // FdStream::ReadSome has no time limit, so without this end of stream a client still expecting
    // bytes after a truncated reply would block.
    s.ShutdownWrite();
    // Returning now would destroy the ServerSide and close the socket while the client may still
    // be writing.
    s.WaitClosed();
  }));
  auto conn = Conn::LogIn(fake.TakeStream(), {});
  EXPECT_TRUE(conn.ok());
  Outcome out;
  // A fatal gtest assertion needs a function returning void, so a failed log-in is recorded by the
  // EXPECT above and left through a plain return.
  if (!conn.ok()) return out;
  std::vector<std::optional<std::string>> args;
  // A non-null argument list, even an empty one, selects the extended flow; null selects the
  // simple one.
  auto st = (*conn)->Start("SELECT 1", extended ? &args : nullptr);
  base::Status err = st;
  if (st.ok()) {
    for (;;) {
      auto r = (*conn)->NextRow();
      if (!r.ok()) {
        err = r.error();
        break;
      }
      if (!*r) break;
      ++out.rows;
      // Decoding each column sends malformed values through the decoder as well. The result is
      // dropped, since a value that cannot be decoded is not an error of the statement.
      for (size_t i = 0; i < (*conn)->columns().size(); ++i) (void)(*conn)->Decode(i);
    }
  }
  if (!err.ok()) {
    out.error = err.error().message;
    out.bad_conn = velmora::IsBadConn(err.error());
  }
  out.broken = (*conn)->broken();
  return out;
}

TEST(Hostile, SimpleFlow) {
  const std::string row_desc = RowDesc({{"a", 23}, {"b", 25}});
  struct Case {
    const char* name;
    // Literals with NUL bytes need an explicit size, or they would end at the first NUL. For
    // example, "C\0\0\0\x02" with size 5 is type C, shown as 67 in the error, with length 2, which
    // is below the four bytes the length field itself takes.
    std::string reply;
    std::string want_error;
    // False only for the error record followed by ReadyForQuery: that exchange ends in step, so
    // the connection stays usable.
    bool want_broken;
    // True where the stream ends too early, as opposed to a complete message that is wrong.
    bool want_bad_conn;
  } cases[] = {
      {"unknown message type", Msg('Y', "zz"), "pq: unknown response for simple query: 'Y'", true,
       false},
      {"unknown type after rows", row_desc + DataRow({"1", "x"}) + Msg('!', ""),
       "pq: unknown response for simple query: '!'", true, false},
      {"DataRow before RowDescription", DataRow({"1"}),
       "pq: unexpected DataRow in simple query execution", true, false},
      {"length below four", std::string("C\0\0\0\x02", 5),
       "pq: invalid message length 2 for message type 67", true, false},
      {"negative length", std::string("D\xff\xff\xff\xff", 5),
       "pq: invalid message length -1 for message type 68", true, false},
      {"absurd length", std::string("D\x7f\xff\xff\xff", 5),
       "pq: invalid message length 2147483647 for message type 68", true, false},
      {"large length, few bytes, then the end", std::string("D\x20\x00\x00\x00", 5) + "abc",
       "driver: bad connection", true, true},
      {"truncated message then the end", row_desc.substr(0, row_desc.size() - 3),
       "driver: bad connection", true, true},
      {"stream ends mid-row", row_desc + DataRow({"1", "x"}) + DataRow({"2", "y"}).substr(0, 9),
       "driver: bad connection", true, true},
      {"stream ends between rows", row_desc + DataRow({"1", "x"}), "driver: bad connection", true,
       true},
      {"DataRow with too many columns", row_desc + DataRow({"1", "x", "z"}),
       "pq: DataRow has 3 columns but the result has 2", true, false},
      {"DataRow with negative column count", row_desc + Msg('D', I16(-1)),
       "pq: DataRow has -1 columns but the result has 2", true, false},
      {"DataRow field longer than the message",
       row_desc + Msg('D', I16(2) + I32(1) + "1" + I32(99) + "ab"), "pq: malformed DataRow message",
       true, false},
      {"DataRow field length below -1", row_desc + Msg('D', I16(2) + I32(-7) + I32(0)),
       "pq: malformed DataRow message", true, false},
      {"RowDescription cut short", Msg('T', I16(3) + Str("a")),
       "pq: malformed RowDescription message", true, false},
      {"RowDescription with negative count", Msg('T', I16(-4)),
       "pq: malformed RowDescription message", true, false},
      {"ReadyForQuery without status", Msg('C', Str("SELECT 0")) + Msg('Z', ""),
       "pq: malformed ReadyForQuery message", true, false},
      {"ParameterStatus without terminators", Msg('S', "TimeZone"),
       "pq: malformed ParameterStatus message", true, false},
      {"error record without terminator, then ready",
       Msg('E', std::string("SERROR\0C42000\0Mbad", 18)) + Ready(), "pq: bad", false, false},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Outcome out = RunStatement(false, c.reply);
    EXPECT_EQ(out.error, c.want_error) << c.name;
    EXPECT_EQ(out.broken, c.want_broken) << c.name;
    EXPECT_EQ(out.bad_conn, c.want_bad_conn) << c.name;
    // Four seconds is less than the five-second poll limit in ServerSide, so a case that gets
    // through only because such a wait ran out still fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.name;
  }
}

TEST(Hostile, ExtendedFlow) {
  // A complete, valid answer to the first batch, used where the fault is to lie in the answer to
  // the Bind batch.
  const std::string described = Msg('1', "") + Msg('t', I16(0)) + RowDesc({{"a", 20}}) + Ready();
  struct Case {
    const char* name;
    std::string first, second;
    // Empty in the last case: a two-byte value in an integer column leaves the message framing
    // intact, so the statement runs to its end and the connection is not broken.
    std::string want_error;
    bool want_broken;
  } cases[] = {
      {"parse answered with ReadyForQuery", Ready(), "", "pq: unexpected Parse response 'Z'", true},
      {"describe answered with a row", Msg('1', "") + DataRow({"1"}), "",
       "pq: unexpected Describe statement response 'D'", true},
      {"describe without ReadyForQuery",
       Msg('1', "") + Msg('t', I16(0)) + Msg('n', "") + Msg('C', Str("x")), "",
       "pq: unexpected Describe statement response 'C'", true},
      {"parameter description cut short", Msg('1', "") + Msg('t', I16(5) + I32(25)), "",
       "pq: malformed ParameterDescription message", true},
      {"bind answered with RowDescription", described, RowDesc({{"a", 20}}),
       "pq: unexpected Bind response 'T'", true},
      {"execute answered with RowDescription", described, Msg('2', "") + RowDesc({{"a", 20}}),
       "pq: unexpected message during extended query execution: 'T'", true},
      {"unknown type among the rows", described,
       Msg('2', "") + DataRow({std::string(8, '\0')}) + Msg('?', ""),
       "pq: unexpected message during extended query execution: '?'", true},
      {"binary integer of the wrong size", described,
       Msg('2', "") + DataRow({std::string("\x01\x02", 2)}) + Complete("SELECT 1") + Ready(), "",
       false},
  };
  for (const auto& c : cases) {
    Outcome out = RunStatement(true, c.first, c.second);
    EXPECT_EQ(out.error, c.want_error) << c.name;
    EXPECT_EQ(out.broken, c.want_broken) << c.name;
  }
}

TEST(Hostile, MalformedLogIn) {
  struct Case {
    const char* name;
    // Sent as the whole answer to the start-up message. The two iteration count cases have every
    // part of the request in place, so that only the count itself can be refused.
    std::string reply;
    std::string want_error;
  } cases[] = {
      {"authentication request without a code", Msg('R', "ab"),
       "pq: malformed authentication request"},
      {"MD5 request without salt", Auth(5, "xy"), "pq: malformed authentication request"},
      {"SHA-256 request cut short", Auth(10, I32(2) + std::string(20, 'a')),
       "pq: malformed authentication request"},
      {"MD5-over-SHA-256 request cut short", Auth(11, std::string(64, 'a')),
       "pq: malformed authentication request"},
      {"SM3 request without iteration count", Auth(13, I32(3) + std::string(64, 'a') + "0a1b2c3d"),
       "pq: malformed authentication request"},
      {"SHA-256 proof with an absurd iteration count",
       Auth(10, I32(2) + std::string(64, 'a') + "0a1b2c3d" + I32(2147483647)),
       "pq: malformed authentication request: iteration count 2147483647 out of range"},
      {"SM3 proof with a negative iteration count",
       Auth(13, I32(3) + std::string(64, 'a') + "0a1b2c3d" + I32(-1)),
       "pq: malformed authentication request: iteration count -1 out of range"},
      {"BackendKeyData cut short", AuthOk() + Msg('K', I32(1)),
       "pq: malformed BackendKeyData message"},
      {"absurd length", std::string("R\x7f\xff\xff\xf0", 5),
       "pq: invalid message length 2147483632 for message type 82"},
  };
  for (const auto& c : cases) {
    // Created anew for each case; its destructor joins the script, which refers to c, before the
    // loop moves on, also when a fatal check leaves the test early.
    FakeConn fake([&](ServerSide& s) {
      if (!s.ReadStartup()) return;
      s.Send(c.reply);
      s.ShutdownWrite();
      s.WaitClosed();
    });
    velmora::LoginParams p;
    // With a password supplied, the lack of one cannot be the reason for a failed log-in.
    p.password = "pw";
    auto conn = Conn::LogIn(fake.TakeStream(), p);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().message, c.want_error) << c.name;
  }
}

// A body larger than the receive buffer gets a buffer of its own; the receive buffer serves
// the next message again, and the body arrives intact.
TEST(Hostile, LargeValueThenSmallOnes) {
  std::string big(3 * 1024 * 1024 + 17, 'q');
  // Puts a varying letter at every 4093rd byte. As 4093 does not divide a power of two, the marks
  // fall at different places in successive 4096-byte blocks, and a chunk that is shifted, lost or
  // repeated shows up.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  FakeConn fake(AfterLogin([&](ServerSide& s) {
    s.Read();
    // The third value starts five bytes into the first, so its marks sit at other offsets and
    // bytes left over from the first body would not pass for it.
    s.Send(RowDesc({{"t", 25}}) + DataRow({big}) + DataRow({"small"}) + DataRow({big.substr(5)}) +
           Complete("SELECT 3") + Ready());
    s.WaitClosed();
  }));
  velmora::LoginParams p;
  // A low minimum, far below the body of about 3 MiB, so that the large rows do not simply fit.
  p.min_read_buffer_size = 64;
  auto conn = Conn::LogIn(fake.TakeStream(), p);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Start("SELECT t").ok());
  std::vector<std::string> got;
  for (;;) {
    auto r = (*conn)->NextRow();
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (!*r) break;
    // Copied into a string of its own before the next NextRow call takes in another message. The
    // dereference relies on the script sending no NULL values.
    got.emplace_back(*(*conn)->Raw(0));
  }
  ASSERT_EQ(got.size(), 3u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(got[0] == big);
  EXPECT_EQ(got[1], "small");
  EXPECT_TRUE(got[2] == big.substr(5));
}

// The reader on its own, over every way of cutting a valid stream.
TEST(Hostile, ReaderOnEveryPrefix) {
  const std::string stream =
      RowDesc({{"a", 23}}) + DataRow({"12345"}) + Complete("SELECT 1") + Ready();
  // The stream has 27 + 16 + 14 + 6 = 63 bytes, and both ends of the range count: a cut of 0 is an
  // empty stream and a cut of 63 delivers all four messages.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Sending before anything reads, on the same thread, works because so few bytes fit in the
    // socket buffer.
    ASSERT_EQ(::send(fds[1], stream.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    ::close(fds[1]);
    FdStream s(fds[0]);
    // The size of 16 is smaller than the 27-byte RowDescription, so the reader also has to cope
    // with a message that exceeds it.
    velmora::wire::Reader reader(&s, 16);
    std::string types;
    // Only an error ends this loop, so even a cut exactly between two messages must finish as a
    // bad connection.
    for (;;) {
      auto m = reader.Next();
      if (!m.ok()) {
        EXPECT_TRUE(velmora::IsBadConn(m.error())) << cut;
        break;
      }
      types.push_back(m->type);
    }
    // Exactly the messages that arrived whole are delivered.
    size_t whole = 0, pos = 0;
    // Counts the whole messages independently of the reader. The length covers itself but not the
    // type byte, so a message takes 1 + len bytes. With a cut of 42, the first message (len 26)
    // moves pos to 27; the second (len 15) would end at 43, so whole stays 1.
    while (pos + 5 <= cut) {
      size_t len = velmora::wire::LoadBE32(stream.data() + pos + 1);
      if (pos + 1 + len > cut) break;
      pos += 1 + len;
      ++whole;
    }
    EXPECT_EQ(types.size(), whole) << cut;
  }
}

}  // namespace
